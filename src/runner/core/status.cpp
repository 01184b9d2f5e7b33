/*
 * Writes a task's status and events, and closes what a failed task leaves behind. Event payloads
 * pass through Redacted on their way to the events layer. Status changes go through
 * UpdateTaskStatus, whose WHERE clause keeps a cancel in place and whose answer tells the caller
 * whether the run still owns the outcome. FailSetup uses that answer to decide whether the
 * operator and the workflow hear of the failure.
 */
#include "runner/core/status.h"

#include "base/collections.h"
#include "base/text.h"
#include "runner/core/after_job.h"
#include "runner/core/outage.h"
#include "runner/core/waiting.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxErrorLog = 500;

bool IsFinal(std::string_view status) {
  return IsOneOf(status, {kStatusTest, kStatusDone, kStatusFailed, kStatusCancelled});
}

// A run leaves its task in one of these as its job goes, and nothing would run it again.
bool EndsTheJob(std::string_view status) { return IsFinal(status) || status == kStatusBlocked; }

// Works on a copy, so the caller's payload keeps its unredacted texts.
events::Payload Redacted(const events::Payload& payload) {
  events::Payload redacted = nullptr;
  redacted.Value = vault::RedactTexts(payload.Value);
  return redacted;
}

}  // namespace

void EmitRun(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id, std::string_view type,
             const events::Payload& payload) {
  events::EmitRun(ctx, &runner.Pool, runner.Log, task_id, run_id, type, Redacted(payload));
}

Status EmitRunChecked(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                      std::string_view type, const events::Payload& payload) {
  return events::EmitRunChecked(ctx, &runner.Pool, task_id, run_id, type, Redacted(payload));
}

void EmitLogLine(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                 std::string_view stream, std::string_view line) {
  EmitRun(ctx, runner, task_id, run_id, "log_line", {{"line", line}, {"stream", stream}});
}

StatusWrite UpdateTaskStatus(const Context& ctx, const Runner& runner, int64_t task_id,
                             std::string_view status) {
  const auto write = [&](const Context& once) {
    return runner.Pool.Exec(
        once, "UPDATE tasks SET status = $2, updated_at = NOW() WHERE id = $1 AND status <> 'cancelled'",
        task_id, status);
  };
  // A status that ends the job is retried through an outage, because no later write would correct
  // the row. Others, such as "running", get one try. The context is a parameter of `write`, so
  // that each try can have its own.
  const Result<int64_t> changed =
      EndsTheJob(status) ? OutlastOutage(ctx, runner.Log, task_id, write) : write(ctx);
  if (!changed) {
    runner.Log.Error("task status update failed",
                     {{"task", task_id}, {"status", status}, {"err", changed.error()}});
    // Both conditions are needed: a database that answered with a refusal gives kFailed even when
    // the context has ended.
    return ctx.Done() && Unanswered(changed.error()) ? StatusWrite::kUnreached : StatusWrite::kFailed;
  }
  // "blocked" ends the job but is not final, so it wakes no dependants.
  if (IsFinal(status)) WakeWaiting(ctx, runner, task_id, /*after_release=*/false);
  // PostgreSQL counts matched rows, so writing the status a task already has still gives kWritten.
  // Zero means that the row is cancelled or gone.
  return *changed > 0 ? StatusWrite::kWritten : StatusWrite::kCancelled;
}

bool TaskCancelled(const Context& ctx, const Runner& runner, int64_t task_id) {
  // NOT EXISTS makes a deleted task answer true, just like a cancelled one.
  return runner.Pool
      .QueryOne<bool>(ctx, "SELECT NOT EXISTS (SELECT 1 FROM tasks WHERE id = $1 AND status <> 'cancelled')",
                      task_id)
      .value_or(false);
}

StatusWrite FailTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view reason) {
  const StatusWrite write = UpdateTaskStatus(ctx, runner, task_id, kStatusFailed);
  // Emitted whatever the write answered, so a cancelled task gets the event too.
  EmitRun(ctx, runner, task_id, 0, "error", {{"error", reason}});
  return write;
}

void FailSetup(const Context& ctx, const Runner& runner, const TaskLog& task_log,
               const SetupFailure& failure) {
  // Redacted here because the notices below take the reason without passing through EmitRun.
  const std::string reason = vault::Redact(failure.Reason).Text;
  task_log.Print("\n[{}] {} — the task cannot run without it\n", failure.Label, reason);
  if (ctx.Done() || TaskCancelled(ctx, runner, failure.TaskID)) return;

  EmitRun(CleanupContext(ctx), runner, failure.TaskID, 0, failure.EventType, {{"error", reason}});
  // A refused write still counts, so the operator is told even though the row may not show the
  // failure.
  if (!Counts(UpdateTaskStatus(ctx, runner, failure.TaskID, kStatusFailed))) return;
  runner.Notify.TaskFailed(
      ctx, {.TaskKey = failure.TaskKey, .RepoName = failure.RepoName, .ErrorContext = reason});
  runner.Notify.TaskStateChanged(ctx, {.TaskKey = failure.TaskKey, .Final = true});
  // The hook is only noted here. RunAfterJob calls it later.
  DeferWorkflowGate(runner, failure.TaskID, /*success=*/false);
}

Status FailOpenRuns(const Context& ctx, db::Execer& db, int64_t task_id,
                    std::optional<std::string_view> error_log) {
  std::optional<std::string> stored;
  // Without a text `stored` stays empty and is sent as NULL, which makes COALESCE keep the column.
  // Runs that already have a finished_at are not matched, so a repeated call leaves the first
  // message in place.
  if (error_log) stored = vault::Excerpt(*error_log, kMaxErrorLog);
  TRY(db.Exec(ctx, R"(
      UPDATE task_runs SET status = 'failed', finished_at = NOW(), error_log = COALESCE($2, error_log)
      WHERE task_id = $1 AND finished_at IS NULL)",
              task_id, stored));
  return {};
}

}  // namespace qv::runner
