#include "runner/core/leases.h"

namespace qv::runner {

void ExtendLock(const Context& ctx, const Runner& runner, std::string_view task_key,
                std::span<const std::string> lock_keys) {
  for (const std::string& key : lock_keys) {
    if (key.empty()) continue;
    const Result<int64_t> renewed = runner.Pool.Exec(
        ctx, "UPDATE repo_locks SET expires_at = NOW() + $3 WHERE repo_name = $1 AND task_key = $2", key,
        task_key, kLease);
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

Status ReleaseLocks(const Context& ctx, db::Execer& db, std::string_view task_key) {
  TRY(db.Exec(ctx, "DELETE FROM repo_locks WHERE task_key = $1", task_key));
  return {};
}

}  // namespace qv::runner
