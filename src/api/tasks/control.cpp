/*
 * Serves two actions on an existing task, continuing it and compacting its earlier runs, and holds
 * the key lookup that other task handlers share. Both handlers need a database pool before
 * anything else. The work itself is done by the runner's functions; the code here bounds the input
 * and turns their errors into HTTP statuses.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/tasks/handlers.h"
#include "base/text.h"
#include "gitops/ops.h"
#include "runner/compact/compact.h"
#include "runner/control/continuation.h"
#include "runner/core/runner.h"

namespace qv::api::tasks {
namespace {

// A longer reason is cut to this length, while a body over its limit is refused.
constexpr size_t kMaxReasonChars = 64;
constexpr size_t kMaxCompactBodyBytes = 64 << 10;

struct CompactBody {
  std::string Instructions;

  static void Fields(auto& self, auto&& field) { field("instructions", self.Instructions); }
};

// A worker that runs no tasks has no runner, but can compact them all the same.
Result<runner::CompactResult> RunCompaction(const Deps& deps, const Context& ctx, int64_t task_id,
                                            std::string_view reason, std::string_view instructions) {
  if (deps.CompactTask) return deps.CompactTask(ctx, task_id, reason, instructions);
  const gitops::Ops git;
  const runner::Runner bare{.Pool = *deps.Pool, .Log = deps.Log, .Git = git};
  return runner::CompactTask(ctx, bare, task_id, reason, instructions);
}

}  // namespace

// Several tasks can share a key, so the one with the highest id, the newest, is taken.
Result<int64_t> RequireTaskID(const Context& ctx, db::Execer& db, std::string_view key) {
  const auto id =
      db.QueryOne<int64_t>(ctx, "SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", key);
  if (!id) return DetailErr(404, "task not found: {}", key);
  return *id;
}

Reply Continue(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::string key = request.PathValue("task_key");
  // An outage answers 503, which tells the caller that a retry may help; other failures answer
  // 500.
  const Status reopened = runner::ReopenAsContinuation(request.Ctx, pool, key);
  TRY(OrDetail(reopened, reopened.Is(runner::kErrContinueUnavailable) ? 503 : 500));
  return WriteJSON(200, {{"ok", true}, {"task_key", key}});
}

Reply Compact(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::string key = request.PathValue("task_key");
  const int64_t task_id = TRY(RequireTaskID(request.Ctx, pool, key));
  // Trimming comes before the default, so a reason of spaces alone becomes "manual"; 100 letters
  // are cut to 64.
  const std::string reason = Or(Cap(Trim(request.Query("reason")), kMaxReasonChars), "manual");
  const auto body =
      TRY(OrDetail(BindOptionalJSON<CompactBody>(request, kMaxCompactBodyBytes), 400, "invalid JSON body"));

  const auto result = RunCompaction(deps, request.Ctx, task_id, reason, body.Instructions);
  // An error may have an empty message, and the answer must still say something.
  if (!result) return DetailErr(502, Or(result.error().Message(), "compaction failed"));
  return WriteJSON(200, {{"ok", true},
                         {"task_key", key},
                         {"compacted", true},
                         {"chars_in", result->CharsIn},
                         {"chars_out", result->CharsOut}});
}

}  // namespace qv::api::tasks
