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

Status ReleaseLocks(const Context& ctx, db::Execer& db, std::string_view task_key);

}  // namespace qv::runner
