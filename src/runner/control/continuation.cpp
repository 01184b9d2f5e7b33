/*
 * Resets the newest task of a key to pending within one transaction. The task row is updated
 * first, and the id it returns selects the runs to fail and the locks to release. A failing step
 * returns before the commit, so none of the changes last.
 */
#include "runner/control/continuation.h"

#include <cstdint>
#include <optional>

#include "runner/core/leases.h"
#include "runner/core/status.h"

namespace qv::runner {

Status ReopenAsContinuation(const Context& ctx, db::Execer& db, std::string_view task_key) {
  Result<db::Tx> tx = db.Begin(ctx);
  if (!tx) return Errorf("{}: {}", kErrContinueUnavailable, tx.error());

  // NOW() is the transaction's start, so the task and its runs get the same time.
  const std::optional<int64_t> task_id = TRY(tx->QueryOptional<int64_t>(ctx, R"(
      UPDATE tasks SET is_continuation = TRUE, status = 'pending', suspended_reason = NULL,
                       suspended_at = NULL, updated_at = NOW()
      WHERE id = (SELECT MAX(id) FROM tasks WHERE task_key = $1) RETURNING id)",
                                                                        task_key)
                                                 .Wrap("could not reopen the task"));
  // No task has this key, so nothing was changed and there is nothing to commit.
  if (!task_id) return {};
  TRY(FailOpenRuns(ctx, *tx, *task_id).Wrap("could not close the in-flight runs"));
  TRY(ReleaseLocks(ctx, *tx, *task_id).Wrap("could not release the repository locks"));
  return tx->Commit(ctx).Wrap("could not commit the continue reset");
}

}  // namespace qv::runner
