#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/events/events.h"
#include "platform/queue/claims.h"
#include "platform/queue/executions.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"

// A task's status and its event stream. Unless a function returns a Result, a database failure is logged and
// the caller goes on.
namespace qv::runner {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusVerifying = "verifying";
inline constexpr std::string_view kStatusTest = "test";  // Succeeded, and waits for the operator.
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusRetired = "retired";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusBlocked = "blocked";

// The writes at the end of a run take this context, so that they happen although the run was stopped.
using queue::CleanupContext;

// A run id of 0 means no run. The payload is redacted, but a text that is to be cut must be redacted before
// that.
void EmitRun(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id, std::string_view type,
             const events::Payload& payload);
// As EmitRun, and answers whether the event was stored.
Status EmitRunChecked(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                      std::string_view type, const events::Payload& payload);
// The event "log_line". `stream` is "stdout" or "stderr".
void EmitLogLine(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                 std::string_view stream, std::string_view line);

enum class StatusWrite {
  kWritten,
  kCancelled,  // The task is cancelled, or gone, and was left as it is.
  kFailed,     // The database refused it, which is logged.
  kUnreached,  // The database was away until `ctx` ended. The task is left to its job, which comes back.
};

// Whether the run goes on as if the status stood: it does, or the database refused it.
inline bool Counts(StatusWrite write) {
  return write == StatusWrite::kWritten || write == StatusWrite::kFailed;
}

// Never overwrites "cancelled". A final status, and "blocked", is written although `ctx` has ended and waits
// for a database that is away while `ctx` lasts. A final status wakes the tasks that wait for this one,
// written or not.
//
// Some cancels only write the status. A run that learns of one here ends its own context:
//
//   if (UpdateTaskStatus(ctx, runner, id, kStatusRunning) == StatusWrite::kCancelled) StopAsCancelled(ctx);
StatusWrite UpdateTaskStatus(const Context& ctx, const Runner& runner, int64_t task_id,
                             std::string_view status);

// The same question without a write, to be asked before a delivery. False when it cannot be read.
bool TaskCancelled(const Context& ctx, const Runner& runner, int64_t task_id);

inline void StopAsCancelled(const CancelScope& run) { run.Cancel(queue::kErrCancelledByOperator); }
inline bool CancelledByOperator(const Context& ctx) {
  return ctx.Done() && ctx.Cause().Is(queue::kErrCancelledByOperator);
}

// Whether the task's status is no longer this run's to write: after a cancel, or once a newer job has the
// task. A shutdown does not keep a finished run from its status.
inline bool TaskTakenAway(const Context& ctx) {
  return CancelledByOperator(ctx) || (ctx.Done() && ctx.Cause().Is(queue::kErrSuperseded));
}

// Sets "failed" and emits "error" with the redacted reason.
StatusWrite FailTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view reason);

struct SetupFailure {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string RepoName;
  std::string_view Label;  // Of the line in the task log: "skills".
  std::string_view EventType = "error";
  std::string Reason;
};

// Fails a task whose preparation broke: the line in its log, the event, the status, the operator's notices
// and the workflow's hook. A task that was cancelled meanwhile, or whose job is being stopped, gets only the
// line, and so does one whose status the database was away for: its job comes back.
void FailSetup(const Context& ctx, const Runner& runner, const TaskLog& task_log,
               const SetupFailure& failure);

// Closes the task's unfinished runs as failed. `error_log` is redacted and cut; without one the column stays.
Status FailOpenRuns(const Context& ctx, db::Execer& db, int64_t task_id,
                    std::optional<std::string_view> error_log = std::nullopt);

}  // namespace qv::runner
