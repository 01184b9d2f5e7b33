#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/httpx/client.h"
#include "platform/logging/logger.h"

namespace qv::telegram {

inline constexpr ErrorKind kErrNoDatabase{"telegram: no database"};

// Runs the operator's slash commands, on the database and through the worker's own routes. Replies are
// Telegram Markdown. Safe on any thread.
struct Commands {
  db::Pool* Pool = nullptr;  // Null without a database.
  std::string SelfURL{};
  std::string InstanceLabel{};
  logging::Logger Log{};
  httpx::Client Client{30s};

  // `command` is in lower case, with its "/". An unknown one gets the empty reply. The only failure is
  // kErrNoDatabase: whatever else goes wrong is told in the reply.
  Result<std::string> Dispatch(const Context& ctx, std::string_view command,
                               std::span<const std::string> args) const;

  // As Dispatch, but secrets are hidden, and a failure or a crash is logged and gives the empty reply.
  std::string DispatchSafe(const Context& ctx, std::string_view command,
                           std::span<const std::string> args) const;
};

}  // namespace qv::telegram
