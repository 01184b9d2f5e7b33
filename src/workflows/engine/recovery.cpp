#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "platform/queue/job.h"
#include "runner/core/task_sql.h"
#include "workflows/engine/engine.h"

namespace qv::workflows {
namespace {

// Running and untouched for `idle`; none of its tasks is at work, queued, changed meanwhile, suspended until
// the operator decides on its approval, or ended its queue job within `idle`, since its after-run begins only
// then; and its step, the members of the running fan-out or else its newest task, has a task that the sweep
// can move on. A workflow with nothing to move on, such as a fan-out with a member cancelled on its own, is
// not found: it would be taken again on every sweep, and enough of them would hide the rest.
const std::string& FindStalled() {
  static const std::string sql = fmt::format(R"(
    SELECT w.id FROM workflows w
    WHERE w.status = 'running' AND w.updated_at < NOW() - $1::interval
      AND NOT EXISTS (
        SELECT 1 FROM tasks t WHERE t.workflow_id = w.id
          AND (t.updated_at >= NOW() - $1::interval
               OR COALESCE(t.status, '') NOT IN ('pending', 'test', 'done', 'failed', 'cancelled')
               OR (t.status = 'pending' AND t.suspended_at IS NOT NULL)
               OR EXISTS (SELECT 1 FROM pgqueuer q
                          WHERE q.entrypoint = $2 AND q.status IN ('queued', 'picked')
                            AND position(convert_to('{{"taskId":' || t.id || ',', 'UTF8') IN q.payload) = 1)
               OR EXISTS (SELECT 1 FROM pgqueuer_log l
                          WHERE l.job_id = {} AND l.created >= NOW() - $1::interval)))
      AND EXISTS (
        SELECT 1 FROM tasks t WHERE t.workflow_id = w.id AND t.status IN ('pending', 'test', 'done', 'failed')
          AND CASE WHEN jsonb_typeof(w.state->'fan_out') = 'array' AND jsonb_array_length(w.state->'fan_out') > 0
                   THEN w.state->'fan_out' @> jsonb_build_array(t.id)
                        AND NOT EXISTS (SELECT 1 FROM tasks m WHERE m.workflow_id = w.id AND m.status = 'cancelled'
                                          AND w.state->'fan_out' @> jsonb_build_array(m.id))
                   ELSE t.id = (SELECT MAX(n.id) FROM tasks n WHERE n.workflow_id = w.id) END)
    ORDER BY w.id LIMIT 50)",
                                             runner::sql::kJobID);
  return sql;
}

}  // namespace

Result<int64_t> WorkflowEngine::RecoverStalled(const Context& ctx, Duration idle) const {
  if (Pool == nullptr) return 0;
  const std::vector<int64_t> stalled =
      TRY(Pool->Query<int64_t>(ctx, FindStalled(), idle, queue::kEntrypoint));
  int64_t recovered = 0;
  for (const int64_t id : stalled) {
    const Workflow flow = TRY(Get(ctx, id));
    std::vector<PhaseTask> tasks = TRY(LatestStepTasks(ctx, flow));
    std::erase_if(tasks, [](const PhaseTask& task) {
      return !IsOneOf(task.Status, {"pending", "test", "done", "failed"});
    });
    if (tasks.empty()) continue;
    // Of two workers that sweep at once, one takes it.
    const int64_t claimed = TRY(Pool->Exec(ctx, R"(
        UPDATE workflows SET updated_at = NOW()
        WHERE id = $1 AND status = 'running' AND updated_at = $2 AND updated_at < NOW() - $3::interval)",
                                           id, flow.UpdatedAt, idle));
    if (claimed != 1) continue;
    for (const PhaseTask& task : tasks) {
      Log.Info("workflow: picking up a stalled step",
               {{"workflow", flow.Key}, {"task", task.Key}, {"status", task.Status}});
      if (task.Status == "pending") {
        EnqueueTask(ctx, task.ID);
      } else if (Status done = AfterRun(ctx, task.ID, task.Status != "failed"); !done) {
        Log.Error("workflow: after-run failed", {{"task", task.ID}, {"err", done.error()}});
      }
    }
    ++recovered;
  }
  return recovered;
}

}  // namespace qv::workflows
