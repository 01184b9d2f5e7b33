#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/tasks/handlers.h"
#include "base/crypto.h"
#include "platform/queue/claims.h"
#include "platform/queue/job.h"
#include "runner/core/leases.h"
#include "runner/core/process_marks.h"
#include "runner/core/waiting.h"
#include "sessions/stop.h"

namespace qv::api::tasks {
namespace {

// Reaches the agents of other workers on this host too, and what an agent has left running, by the mark
// that the worker gave them; no process is picked by its command line.
void KillProcesses(const Context& origin, db::Pool& db, int64_t task_id) {
  constexpr std::string_view kOpenSessions =
      "SELECT session_id FROM task_runs WHERE task_id = $1 AND finished_at IS NULL AND session_id <> ''";
  const CancelScope ctx = queue::CleanupContext(origin);
  for (const std::string& session :
       db.Query<std::string>(ctx, kOpenSessions, task_id).value_or(std::vector<std::string>())) {
    if (!crypto::IsUuid(session)) continue;
    sessions::KillRegistered(session);
  }
  runner::EndTaskProcesses(db, task_id);
}

}  // namespace

// NOW() is the transaction's start, so every row gets the same time.
Status RecordCancel(const Context& origin, db::Execer& db, int64_t task_id) {
  constexpr std::string_view kCancelTask =
      "UPDATE tasks SET status = 'cancelled', updated_at = NOW() WHERE id = $1";
  constexpr std::string_view kCloseRuns =
      "UPDATE task_runs SET status = 'cancelled', finished_at = NOW() WHERE task_id = $1 AND finished_at IS "
      "NULL";
  constexpr std::string_view kWithdrawJob = R"(
      UPDATE pgqueuer SET status = 'canceled', updated = NOW()
      WHERE status = 'queued' AND entrypoint = $1 AND position($2 IN payload) = 1)";

  const CancelScope ctx = queue::CleanupContext(origin);
  db::Tx tx = TRY(OrDetail(db.Begin(ctx), 503, "could not begin cancel transaction: {}"));
  TRY(tx.Exec(ctx, kCancelTask, task_id).Wrap("could not cancel the task"));
  TRY(tx.Exec(ctx, kCloseRuns, task_id).Wrap("could not close in-flight runs"));
  TRY(runner::ReleaseLocks(ctx, tx, task_id).Wrap("could not release repository locks"));
  TRY(tx.Exec(ctx, kWithdrawJob, queue::kEntrypoint, db::Bytes{queue::PayloadPrefix(task_id)})
          .Wrap("could not cancel the queued job"));
  return tx.Commit(ctx).Wrap("could not commit cancel transaction");
}

Reply Cancel(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::string key = request.PathValue("task_key");
  const int64_t task_id = TRY(RequireTaskID(request.Ctx, pool, key));

  // From here on the cancel outlasts its client.
  if (deps.CancelTask) deps.CancelTask(task_id);
  KillProcesses(request.Ctx, pool, task_id);
  TRY(RecordCancel(request.Ctx, pool, task_id));
  // The run's own end woke the tasks that wait for its repository while the row still said it ran, and their
  // admission put them off; now that it says cancelled, they may start.
  runner::WakeWaiting(request.Ctx, pool, deps.Log, task_id, /*after_release=*/true);
  return WriteJSON(200, {{"ok", true}, {"task_key", key}});
}

}  // namespace qv::api::tasks
