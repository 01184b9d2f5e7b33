/*
 * Keeps the task_runs row of a run: OpenRunRow inserts it as started, and CloseIfStopped or
 * CloseRunRow ends it by its id through Close. CloseIfStopped answers false without a write when
 * nothing stopped the run, which leaves the row to CloseRunRow. Opening uses the job's own
 * context, closing ones made to outlast its cancel.
 */
#include "runner/light/run_row.h"

#include <string>

#include "base/text.h"
#include "runner/core/outage.h"

namespace qv::runner::light {
namespace {

constexpr size_t kMaxOutput = 200'000;
constexpr Duration kRetryDelay = 250ms;

// A null cost or error log keeps what the row has, but a null session id replaces it.
constexpr std::string_view kClose = R"(
    UPDATE task_runs SET status = $2, finished_at = NOW(), duration_ms = $3, turns = $4,
                         cost_usd = COALESCE($5, cost_usd), claude_output = $6, session_id = $7,
                         error_log = COALESCE($8, error_log)
    WHERE id = $1)";

void Close(const Task& task, std::string_view sql, int64_t run_id, std::string_view status,
           const RunRecord& record) {
  const std::string output = Cap(record.Output, kMaxOutput);
  const auto write = [&](const Context& ctx) {
    return task.Worker.Pool.Exec(ctx, sql, run_id, status, record.DurationMS, record.Turns, record.Cost,
                                 output, NilIfEmpty(record.SessionID), NilIfEmpty(record.ErrorLog));
  };
  // One try, a pause of 250 ms, then OutlastOutage with the same write. An update that matches no
  // row is no error, so a row closed by another is not retried.
  Result<int64_t> closed = write(CleanupContext(task.Ctx));
  if (!closed && Sleep(task.Ctx.Detached(), kRetryDelay))
    closed = OutlastOutage(task.Ctx, task.Worker.Log, task.Row.ID, write);
  if (!closed) {
    task.Worker.Log.Error("could not close the task_run row — it will read as still running",
                          {{"task", task.Row.TaskKey}, {"run", run_id}, {"err", closed.error()}});
  }
}

}  // namespace

Result<int64_t> OpenRunRow(const Task& task, std::string_view session_id) {
  return task.Worker.Pool.QueryOne<int64_t>(task.Ctx, R"(
      INSERT INTO task_runs (task_id, attempt, status, started_at, session_id)
      VALUES ($1, 1, 'started', NOW(), $2) RETURNING id)",
                                            task.Row.ID, NilIfEmpty(session_id));
}

void CloseRunRow(const Task& task, int64_t run_id, bool succeeded, const RunRecord& record) {
  Close(task, kClose, run_id, succeeded ? "success" : "failed", record);
}

bool CloseIfStopped(const Task& task, int64_t run_id, const RunRecord& record) {
  // The context may not know of a cancel that stands in the database, so both are asked.
  const bool cancelled =
      CancelledByOperator(task.Ctx) || TaskCancelled(CleanupContext(task.Ctx), task.Worker, task.Row.ID);
  if (!cancelled && !task.Ctx.Done()) return false;
  // Its exit code alone, -1, would read as a failure.
  if (cancelled) task.Log.Print("\n{} run cancelled by the operator\n", task.Kind);
  // Whoever stopped the run may have closed its row already, and knows better why.
  Close(task, std::string(kClose) + " AND finished_at IS NULL", run_id, cancelled ? "cancelled" : "failed",
        record);
  return true;
}

}  // namespace qv::runner::light
