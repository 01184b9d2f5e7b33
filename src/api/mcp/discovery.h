#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/context.h"
#include "mcp/mcpreg/records.h"

namespace qv::api::mcp {

// One of the two is set.
struct Discovery {
  std::optional<mcpreg::DiscoveryResult> Applied;
  std::string Failure;  // Fit to be shown.
};

// Lists the server's tools and stores the outcome, good or bad. A hold is logged with `source`. Fails, with
// its refusal, only when a listing cannot be stored.
Result<Discovery> DiscoverNow(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                              const mcpreg::Server& server, std::string_view source);

}  // namespace qv::api::mcp
