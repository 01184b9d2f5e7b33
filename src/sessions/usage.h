#pragma once

#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "platform/db/db.h"
#include "sessions/session.h"

namespace qv::sessions {

// How close the agent programs' subscriptions are to their limits. Both answers are null when nothing is
// known.
class UsageLimits {
 public:
  virtual ~UsageLimits() = default;

  // The usage block shown beside a session list of `vendor` ("claude", "codex", "gemini", "pi").
  virtual json::Value SessionUsageLimits(const Context& ctx, db::Pool* pool, std::string_view vendor,
                                         const Rows& rows) const = 0;
  // The usage of a backend vendor ("anthropic", "google", "openai", "pi").
  virtual json::Value VendorUsageLimits(const Context& ctx, std::string_view vendor) const = 0;
};

}  // namespace qv::sessions
