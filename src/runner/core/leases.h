#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/core/runner.h"

// The rows of repo_locks, which admission claims. A lease lapses an hour after its last renewal.
namespace qv::runner {

inline constexpr Duration kLease = 1h;

// Renews those of the keys that the task holds. A row that is gone is reported, not made again.
void ExtendLock(const Context& ctx, const Runner& runner, std::string_view task_key,
                std::span<const std::string> lock_keys);

// Renews all the leases of those tasks that are running or verifying.
void ExtendTaskLocks(const Context& ctx, const Runner& runner, std::span<const int64_t> task_ids);

// A row names its holder by key, and keys repeat across repositories. While a namesake is at work, only the
// lock on the task's own repository is freed, and the others are left to their admission's release.
Status ReleaseLocks(const Context& ctx, db::Execer& db, int64_t task_id);

}  // namespace qv::runner
