#pragma once

#include <cstdint>
#include <optional>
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
// of those models are due at once, their unused wait no longer counted. Every other cool-down stays. A
// refusal that kept which key it refused ends only where the key now stored, `stored` or else the one in
// effect, is another: the refused key stored again would be refused again.
Result<KeyRenewal> RenewRejectedKey(const Context& ctx, db::Execer& db, std::string_view name,
                                    std::optional<std::string_view> stored = std::nullopt);

// Whether a refusal of the key under `name` began a cool-down that is still running, one that
// RenewRejectedKey would end.
Result<bool> RefusalCooling(const Context& ctx, db::Execer& db, std::string_view name);

// A worker that starts with a key other than the one that a refusal refused, under the name that the
// refusal's advice names, needs no cool-down for it: ends those, and wakes the tasks parked behind them, as
// RenewRejectedKey does. A refusal that kept no fingerprint of its key, and a key that is now missing, end
// nothing. The second form logs what it did and what failed.
Result<KeyRenewal> RenewChangedKeys(const Context& ctx, db::Execer& db);
void RenewChangedKeys(const Context& ctx, db::Execer* db, const logging::Logger& log);

// What a caller stored under the names that it hands on.
enum class StoredValue {
  kAnew,         // A value of the caller's, as the Secrets route's.
  kFromEnvFile,  // The value that the worker's .env holds, as an import of it stores.
};

// The same for each of `names`, which a caller has just stored, with what it did and what failed in the log.
// A name that the worker takes from its .env or its own environment, which outrank the store, ends nothing
// when the value stored is `kAnew`: the worker's runs go on getting the key that was refused. It finishes
// after `ctx` has ended. Without a database there is nothing to do.
void RenewRejectedKeys(const Context& ctx, db::Execer* db, const logging::Logger& log,
                       std::span<const std::string> names, StoredValue stored = StoredValue::kAnew);

}  // namespace qv::runner
