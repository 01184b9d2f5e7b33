/*
 * Renews and frees the rows of repo_locks. ExtendLock goes by the keys that this worker recorded
 * in ClaimedLocks, ExtendTaskLocks by the status that the database holds for each task.
 * ReleaseLocks runs on the caller's `db` and passes its error on, whereas the renewals only log
 * theirs.
 */
#include "runner/core/leases.h"

#include "runner/core/task_sql.h"

namespace qv::runner {

void ExtendLock(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_key) {
  const auto claimed = runner.ClaimedLocks.Find(task_id);
  if (!claimed || !*claimed) return;
  // Each key has its own statement, so one that fails does not keep the others from being renewed.
  for (const std::string& key : **claimed) {
    const Result<int64_t> renewed = runner.Pool.Exec(
        ctx, "UPDATE repo_locks SET expires_at = NOW() + $3 WHERE repo_name = $1 AND task_key = $2", key,
        task_key, kLease);
    // Once `ctx` has ended, a failed statement is expected and goes unlogged.
    if (!renewed && !ctx.Done()) {
      runner.Log.Error(
          "could not extend the repository lock — a second agent may be admitted into this folder when it "
          "expires",
          {{"repo", key}, {"err", renewed.error()}});
    } else if (renewed && *renewed == 0) {
      runner.Log.Warn("repository lock row is gone while the task still holds it", {{"repo", key}});
    }
  }
}

void ExtendTaskLocks(const Context& ctx, const Runner& runner, std::span<const int64_t> task_ids) {
  if (task_ids.empty()) return;
  const Result<int64_t> renewed = runner.Pool.Exec(ctx, R"(
      UPDATE repo_locks SET expires_at = NOW() + $2
      WHERE task_key IN (SELECT task_key FROM tasks WHERE id = ANY($1) AND status IN ('running', 'verifying')))",
                                                   task_ids, kLease);
  if (!renewed && !ctx.Done()) {
    runner.Log.Warn("could not extend repository locks from the heartbeat", {{"err", renewed.error()}});
  }
}

Status ReleaseLocks(const Context& ctx, db::Execer& db, int64_t task_id) {
  // Say tasks 5 and 9 share a key, in repositories `a` and `b`. While 9 runs, releasing 5 frees
  // only `a`; with 9 idle, all rows under the key go. A task without a repository has a NULL
  // r.name, so its rows go only when no namesake is at work.
  static const std::string kRelease = fmt::format(R"(
      DELETE FROM repo_locks held USING tasks own LEFT JOIN repos r ON r.id = own.repo_id
      WHERE own.id = $1 AND held.task_key = own.task_key AND (held.repo_name = r.name OR NOT EXISTS (
        SELECT 1 FROM tasks t
        WHERE t.task_key = own.task_key AND t.id <> own.id AND (t.status IN ('running', 'verifying') OR {}))))",
                                                  sql::JobIsBeating());
  TRY(db.Exec(ctx, kRelease, task_id));
  return {};
}

}  // namespace qv::runner
