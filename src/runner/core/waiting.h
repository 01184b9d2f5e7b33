#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "runner/core/runner.h"

// Tasks whose job is in the queue but may not start yet. Failures are logged.
namespace qv::runner {

// Shows why the task waits. Only a new reason makes an event.
void MarkWaiting(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view reason,
                 Duration retry_in);
void ClearWaiting(const Context& ctx, const Runner& runner, int64_t task_id);

// Frees the locks of a task that has ended and makes the jobs that wait for it due at once, even when `ctx`
// has ended; one that a worker holds at its gate is due at once when the gate defers it. A task that changes
// git state in the operator's own folder keeps its locks until the call `after_release`, which follows its
// job.
void WakeWaiting(const Context& ctx, const Runner& runner, int64_t task_id, bool after_release);
void WakeWaiting(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t task_id,
                 bool after_release);

// Has the consumers look at the queue now. The table's trigger does not fire for an update of a job.
Result<int64_t> NotifyQueue(const Context& ctx, db::Execer& db);

// Makes a task runnable again whose worker stopped and whose job went back to the queue.
void ReclaimTask(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
