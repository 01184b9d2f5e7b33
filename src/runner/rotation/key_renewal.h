#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::runner {

struct KeyRenewal {
  int64_t CooldownsEnded = 0;
  int64_t TasksWoken = 0;
};

// Keeps the advice on a refused key true: once the secret `name` is stored anew, the cool-downs that a
// refusal of the key under that name began are over, and the tasks parked behind them that may now run on one
// of those models are due at once, their unused wait no longer counted. Every other cool-down stays.
Result<KeyRenewal> RenewRejectedKey(const Context& ctx, db::Execer& db, std::string_view name);

// The same for each of `names`, which a caller has just stored, with what it did and what failed in the log.
// It finishes after `ctx` has ended. Without a database there is nothing to do.
void RenewRejectedKeys(const Context& ctx, db::Execer* db, const logging::Logger& log,
                       std::span<const std::string> names);

}  // namespace qv::runner
