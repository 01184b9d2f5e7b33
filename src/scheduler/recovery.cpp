/*
 * Finds tasks whose status says that they run or wait although no queue job backs them, then
 * resets, fails or enqueues them again. The sweeps are put together from shared SQL fragments, so
 * a live claim means the same wherever it is tested; a statement that embeds one must use the
 * aliases t, q and l as the fragments do. Where finding and changing are separate statements, the
 * update repeats the condition, because a worker may act in between.
 */
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "platform/queue/job.h"
#include "scheduler/maintenance.h"

namespace qv::scheduler {
namespace {

// Conditions on a task `t`, a queue job `q` and a lock `l`.

constexpr std::string_view kJobOfTask =
    "q.id = CASE WHEN t.queue_job_id ~ '^[0-9]{1,18}$' THEN t.queue_job_id::bigint END";

// True for a task whose job is picked and had a heartbeat in the last 10 minutes. The id is cast
// only if it is 1 to 18 digits, which always fit a bigint; other text, such as "2x", yields NULL
// and matches no job. A missing heartbeat is no claim either.
std::string HoldsLiveClaim() {
  return fmt::format(R"(EXISTS (SELECT 1 FROM pgqueuer q WHERE {}
                                  AND q.status = 'picked' AND q.heartbeat > NOW() - INTERVAL '10 minutes'))",
                     kJobOfTask);
}

// A task without a queue job also counts. The age limit is left to the callers.
std::string RunsWithoutWorker() { return "t.status IN ('running', 'verifying') AND NOT " + HoldsLiveClaim(); }

// Tasks of different repositories can share a key, so every task of the lock's key must be idle.
std::string LockIsIdle() {
  // Either a running status or a live claim keeps the lock, so a task in another status whose
  // worker still beats holds on to it. A key without tasks counts as idle.
  return fmt::format(R"(NOT EXISTS (SELECT 1 FROM tasks t WHERE t.task_key = l.task_key
                                      AND (t.status IN ('running', 'verifying') OR {})))",
                     HoldsLiveClaim());
}

// False when the task has moved on since it was found.
Result<bool> ResetToPending(const Context& ctx, db::Execer& db, int64_t task_id, std::string_view condition) {
  // Check and change are one statement, so nothing can slip in between. `condition` becomes part
  // of the SQL, so it must be a fixed fragment on `t`, never data. The new updated_at starts the
  // task's idle time afresh.
  const std::string sql = fmt::format(
      "UPDATE tasks t SET status = 'pending', queue_job_id = NULL, updated_at = NOW() WHERE t.id = $1 AND {}",
      condition);
  return TRY(db.Exec(ctx, sql, task_id)) > 0;
}

bool Requeue(const Context& ctx, const Environment& env, int64_t task_id, std::string_view key) {
  const Result<bool> reset = ResetToPending(ctx, env.Pool, task_id, "t.status = 'queued'");
  if (!reset) env.Log.Error("Could not reset stranded task", {{"task", key}, {"err", reset.error()}});
  // A database error counts like a task that has moved on, so the caller goes on with the next
  // one.
  if (!reset.value_or(false)) return false;
  if (!env.Calls.EnqueueViaWeb(ctx, task_id)) {
    env.Log.Warn("Stranded task reset to pending, but the web tier did not enqueue it", {{"task", key}});
    return false;
  }
  env.Log.Info("Re-enqueued stranded task", {{"task", key}});
  return true;
}

}  // namespace

Result<std::string> RunStaleTaskRecovery(const Context& ctx, const Environment& env) {
  // The limit is the repository's own timeout, or 60 minutes if it has none: with a timeout of 20,
  // a task idle for 21 minutes is found.
  const std::string find = fmt::format(R"(
      SELECT t.id, t.task_key, r.name FROM tasks t JOIN repos r ON r.id = t.repo_id
      WHERE {} AND t.updated_at < NOW() - make_interval(mins => COALESCE(r.timeout_minutes, 60))
      ORDER BY t.id)",
                                       RunsWithoutWorker());
  const auto stale = TRY(env.Pool.Query<std::tuple<int64_t, std::string, std::string>>(ctx, find));
  std::vector<std::string> recovered;
  for (const auto& [id, key, repo] : stale) {
    // Skips a task that got a live claim or changed its status after the query.
    if (!TRY(ResetToPending(ctx, env.Pool, id, RunsWithoutWorker()))) continue;
    // Must follow the reset: while the task still counts as running, its lock is not idle and
    // would stay.
    TRY(env.Pool.Exec(ctx, "DELETE FROM repo_locks l WHERE l.task_key = $1 AND " + LockIsIdle(), key));
    recovered.push_back(fmt::format("• {} ({})", key, repo));
    env.Log.Info("Recovered stale task", {{"task", key}});
  }
  if (recovered.empty()) return "No stale tasks";
  if (env.Calls.SendText) {
    // Whether the message gets through does not change the outcome.
    env.Calls.SendText(ctx, fmt::format("🔄 *Stale Task Recovery*\n\nRecovered {} stale tasks:\n{}",
                                        recovered.size(), Join(recovered, "\n")));
  }
  return fmt::format("Recovered {} stale tasks", recovered.size());
}

Result<std::string> RunOrphanReaper(const Context& ctx, const Environment& env) {
  // Waits at least an hour: a timeout of 20 minutes gives 60, one of 90 gives 90. GREATEST skips a
  // NULL, so a repository without a timeout also gets 60.
  const std::string reap = fmt::format(R"(
      UPDATE tasks t
      SET status = 'failed', suspended_reason = 'orphan reaper: no worker activity', updated_at = NOW()
      WHERE {} AND t.updated_at < NOW() - make_interval(
          mins => GREATEST(60, (SELECT r.timeout_minutes FROM repos r WHERE r.id = t.repo_id))))",
                                       RunsWithoutWorker());
  const Result<int64_t> reaped = env.Pool.Exec(ctx, reap);
  // Logged and not returned, so the locks are still swept after a failure here.
  if (!reaped) {
    env.Log.Error("Orphan reaper tasks sweep failed", {{"err", reaped.error()}});
  } else if (*reaped > 0) {
    env.Log.Info("Orphan reaper cleaned up stranded tasks", {{"count", *reaped}});
  }
  // Runs after the tasks were failed, so their locks are idle by now. Locks whose key belongs to
  // no task are left alone; LockIsIdle by itself would let them go.
  const std::string unlock =
      "DELETE FROM repo_locks l WHERE l.task_key IN (SELECT task_key FROM tasks) AND " + LockIsIdle();
  env.Pool.Exec(ctx, unlock).Ignore();
  return "Orphan reaper completed";
}

Result<std::string> RunQueuedTaskRecovery(const Context& ctx, const Environment& env) {
  // Checked before any task is touched, since a reset without a way to enqueue would only take
  // tasks out of the queued state.
  if (!env.Calls.EnqueueViaWeb) return "No enqueue bridge";
  // Here a waiting or picked job is enough, with no look at its heartbeat. One sweep takes the 50
  // lowest ids at most.
  const std::string find = fmt::format(R"(
      SELECT t.id, t.task_key FROM tasks t
      WHERE t.status = 'queued' AND t.updated_at < NOW() - INTERVAL '5 minutes'
        AND NOT EXISTS (SELECT 1 FROM pgqueuer q
                        WHERE {} AND q.entrypoint = $1 AND q.status IN ('queued', 'picked'))
      ORDER BY t.id LIMIT 50)",
                                       kJobOfTask);
  const auto stranded = TRY(env.Pool.Query<std::pair<int64_t, std::string>>(ctx, find, queue::kEntrypoint));
  if (stranded.empty()) return "No stranded queued tasks";
  size_t requeued = 0;
  for (const auto& [id, key] : stranded) {
    if (Requeue(ctx, env, id, key)) ++requeued;
  }
  return fmt::format("Re-enqueued {} of {} stranded queued tasks", requeued, stranded.size());
}

}  // namespace qv::scheduler
