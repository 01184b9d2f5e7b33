/*
 * Keeps deferred queue jobs in step with the tasks they wait for. MarkWaiting stores the reason a
 * task waits, and that reason is what lets WakeWaiting find its job once another task finishes.
 * WakeWaiting may run twice for one task: at the final status, and again after the release when
 * the task worked in a local folder. It frees the repository locks first, then moves the waiting
 * jobs to now, then notifies the queue. ReclaimTask returns a task to the queue after its worker
 * died.
 */
#include "runner/core/waiting.h"

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "platform/queue/job.h"
#include "runner/core/leases.h"
#include "runner/core/process_marks.h"
#include "runner/core/status.h"
#include "runner/core/task_sql.h"

namespace qv::runner {
namespace {

struct FinishedTask {
  std::string Key;
  std::string Provider;
  std::string GitFlow;

  // Its run still has to settle the operator's folder after the final status.
  bool HoldsUntilRelease() const {
    // The flow is trimmed and lowered before it is compared. A task without a flow is read as
    // "branch", so on a local provider it holds too.
    return gitops::IsLocalProvider(Provider) && TrimLower(GitFlow) != gitops::kFlowUntracked;
  }
};

Result<FinishedTask> ReadFinished(const Context& ctx, db::Execer& db, int64_t task_id) {
  // The LEFT JOIN keeps a task without a repository, which would otherwise read as missing.
  return db.QueryOne<FinishedTask>(ctx, R"(
      SELECT t.task_key, COALESCE(r.provider, ''), COALESCE(t.git_flow, 'branch')
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id WHERE t.id = $1)",
                                   task_id);
}

// Until the repository is `released`, only dependants elsewhere have anything to gain. A job that is held
// may be at its gate, which may have looked before the end of this task: the consumer defers it to no later
// than now.
Result<int64_t> PullForward(const Context& ctx, db::Execer& db, int64_t finished_id, bool released) {
  // Say task 7 in repository 3 has finished. Before the release, a dependant in repository 5 is
  // pulled forward, but one in repository 3 is not. After it, every suspended task in repository 3
  // is, whether it depends on 7 or not, and so are dependants anywhere. IS DISTINCT FROM also
  // counts a task without a repository as elsewhere. Queued jobs that are already due are left
  // out, so the count covers just those that gain something.
  static const std::string kPull = fmt::format(R"(
      UPDATE pgqueuer job SET execute_after = NOW()
      FROM tasks t, tasks finished
      WHERE finished.id = $1 AND t.id <> finished.id AND t.suspended_reason IS NOT NULL
        AND job.id = {} AND (job.status = 'queued' AND job.execute_after > NOW() OR job.status = 'picked')
        AND (($2 AND t.repo_id = finished.repo_id)
          OR (finished.id = ANY(t.depends_on) AND ($2 OR t.repo_id IS DISTINCT FROM finished.repo_id))))",
                                               sql::kJobID);
  return db.Exec(ctx, kPull, finished_id, released);
}

}  // namespace

Result<int64_t> NotifyQueue(const Context& ctx, db::Execer& db) {
  const json::Object change = {{"channel", queue::kChannel},
                               {"operation", "update"},
                               {"table", "pgqueuer"},
                               {"type", "table_changed_event"}};
  // Inside a transaction PostgreSQL delivers this at the commit, so listeners do not look before
  // the new times are visible.
  return db.Exec(ctx, "SELECT pg_notify($1, $2)", queue::kChannel, json::Encode(change));
}

void MarkWaiting(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view reason,
                 Duration retry_in) {
  // IS DISTINCT FROM also matches a NULL reason, which <> would not. A job deferred again for the
  // same reason changes no row, so the event is emitted once per change and not on each retry.
  const Result<int64_t> changed = runner.Pool.Exec(ctx, R"(
      UPDATE tasks SET suspended_reason = $2, updated_at = NOW()
      WHERE id = $1 AND suspended_reason IS DISTINCT FROM $2)",
                                                   task_id, reason);
  if (!changed) {
    runner.Log.Warn("could not record wait reason", {{"task", task_id}, {"err", changed.error()}});
  } else if (*changed > 0) {
    EmitRun(ctx, runner, task_id, 0, "task_deferred",
            {{"reason", reason}, {"retry_in_seconds", retry_in / 1s}});
  }
}

void ClearWaiting(const Context& ctx, const Runner& runner, int64_t task_id) {
  // Once the reason is gone, PullForward no longer sees the task as waiting.
  const Result<int64_t> cleared = runner.Pool.Exec(
      ctx, "UPDATE tasks SET suspended_reason = NULL WHERE id = $1 AND suspended_reason IS NOT NULL",
      task_id);
  if (!cleared) {
    runner.Log.Debug("could not clear wait reason", {{"task", task_id}, {"err", cleared.error()}});
  }
}

void WakeWaiting(const Context& ctx, const Runner& runner, int64_t task_id, bool after_release) {
  WakeWaiting(ctx, runner.Pool, runner.Log, task_id, after_release);
}

void WakeWaiting(const Context& ctx, db::Pool& pool, const logging::Logger& logger, int64_t task_id,
                 bool after_release) {
  // Detached, because the run that calls this may already be stopped and the waiting tasks must
  // still be woken. The timeout keeps the wake from holding up the caller for long.
  const CancelScope wake = ctx.Detached().WithTimeout(10s);
  const Result<FinishedTask> task = ReadFinished(wake, pool, task_id);
  if (!task) {
    logger.Warn("wake: could not read finished task", {{"task", task_id}, {"err", task.error()}});
    return;
  }
  const logging::Logger log = logger.With({{"task", task->Key}});
  // When the finished task still holds its folder, the locks stay and only dependants in other
  // repositories are pulled. The call with after_release set does the rest.
  const bool release = after_release || !task->HoldsUntilRelease();
  if (release) {
    // Comes before the jobs are pulled forward, or a woken job could find the lock still held and
    // be deferred again. A failure is only logged, since dependants elsewhere do not need this
    // lock.
    if (const Status released = ReleaseLocks(wake, pool, task_id); !released) {
      log.Warn("wake: could not release repo lock", {{"err", released.error()}});
    }
  }

  const Result<int64_t> woken = PullForward(wake, pool, task_id, release);
  if (!woken) return log.Warn("wake: could not reschedule waiting jobs", {{"err", woken.error()}});
  if (*woken == 0) return;
  // The jobs already have their new time, so a lost notification is no reason to stop.
  if (const Result<int64_t> notified = NotifyQueue(wake, pool); !notified) {
    log.Warn("wake: could not notify the queue", {{"err", notified.error()}});
  }
  log.Info("Woke waiting queue jobs", {{"count", *woken}, {"after_release", after_release}});
}

void ReclaimTask(const Context& ctx, const Runner& runner, int64_t task_id) {
  const auto key =
      runner.Pool.QueryOne<std::string>(ctx, "SELECT task_key FROM tasks WHERE id = $1", task_id);
  if (!key) return runner.Log.Warn("reclaim: could not read task", {{"task", task_id}, {"err", key.error()}});
  const logging::Logger log = runner.Log.With({{"task", *key}});
  if (const Status released = ReleaseLocks(ctx, runner.Pool, task_id); !released) {
    log.Warn("reclaim: could not release repo lock", {{"err", released.error()}});
  }

  // The status list decides whether there is anything to reclaim. A task that was finished,
  // cancelled or queued meanwhile matches no row, and its processes and runs are then left alone.
  // The locks above are released in either case.
  const Result<int64_t> reset = runner.Pool.Exec(ctx, R"(
      UPDATE tasks SET status = 'queued', suspended_reason = NULL, updated_at = NOW()
      WHERE id = $1 AND status IN ('running', 'verifying'))",
                                                 task_id);
  if (!reset) return log.Error("reclaim: could not reset task", {{"err", reset.error()}});
  if (*reset == 0) return;
  // The next run must not work beside what the abandoned one left running in the same checkout.
  if (const size_t ended = EndTaskProcesses(runner.Pool, task_id); ended > 0) {
    log.Warn("reclaim: ended the processes of the abandoned run", {{"count", static_cast<int64_t>(ended)}});
  }
  // Called without a text, so an error that the abandoned run had already stored is kept.
  if (const Status closed = FailOpenRuns(ctx, runner.Pool, task_id); !closed) {
    log.Warn("reclaim: could not close open runs", {{"err", closed.error()}});
  }
  log.Warn("Reclaimed task abandoned by a dead worker");
  EmitRun(
      ctx, runner, task_id, 0, "task_reclaimed",
      {{"reason", "the worker that was running this task stopped; the queue job was returned to the queue"}});
}

}  // namespace qv::runner
