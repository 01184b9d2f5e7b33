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

// Renews the locks that the task's admission claimed in this worker. A row that is gone is reported, not made
// again; a task that claimed none, as one of a hosted repository in its own worktree, renews nothing.
void ExtendLock(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_key);

// Renews all the leases of those tasks that are running or verifying.
void ExtendTaskLocks(const Context& ctx, const Runner& runner, std::span<const int64_t> task_ids);

// A row names its holder by key, and keys repeat across repositories. While a namesake is at work, only the
// lock on the task's own repository is freed, and the others are left to their admission's release.
Status ReleaseLocks(const Context& ctx, db::Execer& db, int64_t task_id);

}  // namespace qv::runner
