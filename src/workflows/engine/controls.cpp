/*
 * Carries out what an operator asks of a workflow, from pause and park through approval, skipping
 * and resuming to cancel and delete. A request that does not fit the current status is refused
 * with the not-allowed error. Pause and park nest the detail they replace under "previous", which
 * is where Resume finds an interrupted sign-off. Resume hands finished tasks back to AfterRun, so
 * a step that ended during a pause still gets its gate and its advance.
 */
#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "platform/queue/job.h"
#include "runner/core/leases.h"
#include "runner/core/waiting.h"
#include "workflows/core/errors.h"
#include "workflows/engine/engine.h"
#include "workflows/workflow/definition.h"

namespace qv::workflows {
namespace {

// The text is built around the not-allowed error, so callers that test with Is still see a
// refusal.
Error ChangedMeanwhile() {
  return Errorf("{}: the workflow changed meanwhile — reload and try again", kErrWorkflowNotAllowed);
}

Error StatusRefused(const Workflow& flow) {
  return Errorf("{}: workflow is {}", kErrWorkflowNotAllowed, flow.Status);
}

// The detail's member when it is an object.
std::optional<json::Object> ObjectMember(const std::optional<json::Object>& detail, std::string_view key) {
  if (!detail) return std::nullopt;
  const json::Value* value = detail->Find(key);
  if (value == nullptr || !value->IsObject()) return std::nullopt;
  return value->Members();
}

std::string StringMember(const std::optional<json::Object>& detail, std::string_view key) {
  if (!detail) return "";
  const json::Value* value = detail->Find(key);
  return value != nullptr && value->IsString() ? value->String() : "";
}

// A workflow without a detail is stored as JSON null, which ObjectMember later reads as no object.
json::Value DetailOrNull(const std::optional<json::Object>& detail) {
  return detail ? json::Value(*detail) : json::Value();
}

// Trimmed and capped; an empty result keeps what the workflow had.
void ApplyGuidance(Workflow& flow, std::string_view guidance) {
  std::string kept = Cap(Trim(guidance), kMaxGuidance);
  if (!kept.empty()) flow.State.LastGuidance = std::move(kept);
}

struct TaskRow {
  int64_t ID = 0;
  std::string Key;
  std::string Status;

  // The order must match the id, task_key, status lists of the queries that read this row.
  static void Columns(auto& self, auto&& read) { read(self.ID, self.Key, self.Status); }

  PhaseTask Phase() const { return {.ID = ID, .Key = Key, .Status = Status}; }
};

}  // namespace

// Gives the fan-out members or, when the fan-out is empty, the workflow's newest task. A workflow
// without tasks gives an empty list.
Result<std::vector<PhaseTask>> WorkflowEngine::LatestStepTasks(const Context& ctx,
                                                               const Workflow& flow) const {
  const std::vector<TaskRow> rows = TRY(Pool->Query<TaskRow>(ctx, R"(
      SELECT id, task_key, COALESCE(status, '') FROM tasks
      WHERE workflow_id = $1 AND (id = ANY($2::bigint[]) OR (cardinality($2::bigint[]) = 0 AND id = (
        SELECT MAX(id) FROM tasks WHERE workflow_id = $1)))
      ORDER BY id)",
                                                             flow.ID, flow.State.FanOut));
  std::vector<PhaseTask> tasks;
  tasks.reserve(rows.size());
  for (const TaskRow& row : rows) tasks.push_back(row.Phase());
  return tasks;
}

// A task that has already ended is left as it is. Otherwise CancelTask is called first, and then
// the task row, its open runs, its leases and its queue jobs change in one transaction, so an
// error leaves none of them changed alone.
Status WorkflowEngine::StopTask(const Context& ctx, const PhaseTask& task) const {
  if (IsOneOf(task.Status, {"done", "test", "failed", "cancelled"})) return {};
  if (CancelTask) CancelTask(task.ID);
  const auto stop = [&]() -> Status {
    db::Tx tx = TRY(Pool->Begin(ctx));
    TRY(tx.Exec(ctx, "UPDATE tasks SET status = 'cancelled', updated_at = NOW() WHERE id = $1", task.ID));
    TRY(tx.Exec(ctx, R"(
        UPDATE task_runs SET status = 'cancelled', finished_at = NOW() WHERE task_id = $1 AND finished_at IS NULL)",
                task.ID));
    // Keys repeat across repositories: only this task's own leases go.
    TRY(runner::ReleaseLocks(ctx, tx, task.ID));
    // The payload has to begin with this task's prefix; a match further inside it does not count.
    TRY(tx.Exec(ctx, R"(
        UPDATE pgqueuer SET status = 'canceled', updated = NOW()
        WHERE status IN ('queued', 'picked') AND entrypoint = $2
          AND position(convert_to($1, 'UTF8') IN payload) = 1)",
                queue::PayloadPrefix(task.ID), queue::kEntrypoint));
    return tx.Commit(ctx);
  };
  if (Status stopped = stop(); !stopped) return Errorf("workflow: stop {}: {}", task.Key, stopped.error());
  // As after the task cancel route: the run's own end may have woken them while the row still said it ran.
  runner::WakeWaiting(ctx, *Pool, Log, task.ID, /*after_release=*/true);
  return {};
}

// Writes the park before it stops the tasks. RunAfter ignores a workflow with an operator_park, so
// the end of a stopped run can't move it on.
Status WorkflowEngine::OperatorPark(const Context& ctx, const Workflow& flow) const {
  std::optional<json::Object> previous = flow.StatusDetail;
  // A pause already wraps the earlier detail, so the inner one is taken. Parking a paused sign-off
  // thus stores the sign-off itself under "previous", and Resume has to look just one level deep.
  if (flow.Status == "paused") previous = ObjectMember(flow.StatusDetail, "previous");
  const std::vector<PhaseTask> tasks = TRY(LatestStepTasks(ctx, flow));
  json::Object detail{{"kind", "operator_park"}, {"previous", DetailOrNull(previous)}};
  if (!tasks.empty()) detail.Set("task_key", tasks.front().Key);
  if (flow.StatusDetail) {
    if (const json::Value* gate = flow.StatusDetail->Find("gate")) detail.Set("gate", *gate);
  }
  // The update applies only while status and updated_at are those of the loaded flow. After a
  // competing write it changes 0 rows, and the call ends before any task is stopped.
  const int64_t changed = TRY(Pool->Exec(ctx, R"(
      UPDATE workflows SET status = 'parked', status_detail = $2::jsonb, updated_at = NOW()
      WHERE id = $1 AND status = $3 AND updated_at = $4)",
                                         flow.ID, json::Encode(detail), flow.Status, flow.UpdatedAt));
  if (changed != 1) return ChangedMeanwhile();
  for (const PhaseTask& task : tasks) TRY(StopTask(ctx, task));
  return {};
}

// Leaves the tasks running. RunAfter drops the result of a run that ends during the pause, and
// Resume calls the hook again for the finished task.
Status WorkflowEngine::Pause(const Context& ctx, int64_t workflow_id) const {
  const Workflow flow = TRY(Get(ctx, workflow_id));
  if (!IsOneOf(flow.Status, {"running", "waiting"})) return StatusRefused(flow);
  return SetStatus(ctx, flow, "paused",
                   json::Object{{"kind", "operator_pause"}, {"previous", DetailOrNull(flow.StatusDetail)}});
}

Status WorkflowEngine::Park(const Context& ctx, int64_t workflow_id) const {
  const Workflow flow = TRY(Get(ctx, workflow_id));
  if (!IsOneOf(flow.Status, {"running", "waiting", "paused"})) return StatusRefused(flow);
  return OperatorPark(ctx, flow);
}

Status WorkflowEngine::ApproveWithGuidance(const Context& ctx, int64_t workflow_id,
                                           std::string_view guidance) const {
  Workflow flow = TRY(Get(ctx, workflow_id));
  const std::string task_key = StringMember(flow.StatusDetail, "task_key");
  if (flow.Status != "waiting" || StringMember(flow.StatusDetail, "kind") != "signoff" || task_key.empty()) {
    return Errorf("{}: no step waits for approval", kErrWorkflowNotAllowed);
  }
  // The guidance goes into the loaded flow, which is how Advance receives it; nothing has been
  // saved at this point.
  ApplyGuidance(flow, guidance);
  std::optional<json::Value> gate;
  // The verdict that came with the sign-off goes on into the advance, just as RunAfter passes it
  // when no approval is needed.
  if (const json::Value* kept = flow.StatusDetail->Find("gate")) gate = *kept;
  return Advance(ctx, flow, task_key, std::move(gate), "waiting");
}

// Moves on without the current step's gate or sign-off. A workflow that isn't parked is parked
// first, which stops its tasks, and it stays parked if there turns out to be no task to advance
// from.
Status WorkflowEngine::ForceNext(const Context& ctx, int64_t workflow_id, std::string_view guidance) const {
  Workflow flow = TRY(Get(ctx, workflow_id));
  if (workflow::Terminal(flow.Status)) return StatusRefused(flow);
  if (flow.Status != "parked") {
    TRY(OperatorPark(ctx, flow));
    // Parking has changed the row, so the flow is loaded again. Guidance is applied after this, or
    // the reload would discard it.
    flow = TRY(Get(ctx, workflow_id));
  }
  const std::vector<PhaseTask> tasks = TRY(LatestStepTasks(ctx, flow));
  if (tasks.empty()) return Errorf("{}: the workflow has no step task", kErrWorkflowNotAllowed);
  // Matters for a workflow that a failed phase or the gate had parked, where other members may
  // still be running. After OperatorPark the tasks have ended and this does nothing.
  for (const PhaseTask& task : tasks) TRY(StopTask(ctx, task));
  ApplyGuidance(flow, guidance);
  Status advanced = Advance(ctx, flow, tasks.front().Key, std::nullopt, "parked");
  if (advanced) return {};
  // RunAfter ignores this case, but here an operator waits for an answer and has to reload.
  if (advanced.error().Is(kErrFanOutMoved)) return ChangedMeanwhile();
  if (advanced.error().Is(kErrStepSkillUnavailable)) {
    Park(ctx, flow,
         {{"kind", "skill_missing"},
          {"task_key", tasks.front().Key},
          {"error", fmt::format("{}", advanced.error())}});
    return {};
  }
  return advanced;
}

// A finished task goes through the hook, and a failed or cancelled one is continued with an empty
// note. A task in another state, such as queued or running, is left to end by itself.
Status WorkflowEngine::ResumeTask(const Context& ctx, const PhaseTask& task) const {
  if (IsOneOf(task.Status, {"done", "test"})) return AfterRun(ctx, task.ID, true);
  if (IsOneOf(task.Status, {"failed", "cancelled"})) return ContinueTask(ctx, task.ID, "");
  return {};
}

Status WorkflowEngine::Resume(const Context& ctx, int64_t workflow_id) const {
  const Workflow flow = TRY(Get(ctx, workflow_id));
  if (!IsOneOf(flow.Status, {"paused", "parked"})) return StatusRefused(flow);
  // A sign-off that a pause or park interrupted comes back as it was, and no task is touched.
  if (std::optional<json::Object> previous = ObjectMember(flow.StatusDetail, "previous");
      previous && StringMember(previous, "kind") == "signoff") {
    return SetStatus(ctx, flow, "waiting", std::move(previous));
  }
  const std::optional<TaskRow> newest = Pool->QueryOptional<TaskRow>(ctx, R"(
          SELECT id, task_key, COALESCE(status, '') FROM tasks WHERE workflow_id = $1 ORDER BY id DESC LIMIT 1)",
                                                                     flow.ID)
                                            .Optional()
                                            .value_or(std::nullopt);
  if (!newest) return Errorf("{}: the workflow has no phase task", kErrWorkflowNotAllowed);

  // Drops the count of the condition that ran out and keeps the others: {"check": 3, "other": 1}
  // with condition "check" becomes {"other": 1}.
  if (const std::string condition = StringMember(flow.StatusDetail, "condition");
      StringMember(flow.StatusDetail, "kind") == "loop_exhausted" && !condition.empty()) {
    TRY(Pool->Exec(ctx,
                   "UPDATE workflows SET state = jsonb_set(state, '{loops}', COALESCE(state->'loops', "
                   "'{}'::jsonb) - $2) WHERE id = $1",
                   flow.ID, condition));
  }
  // The status has to change before a task is resumed: RunAfter returns early for a paused or
  // operator-parked workflow, so a finished task would have no effect.
  TRY(SetStatus(ctx, flow, "running", json::Object{{"kind", "resumed"}, {"task_key", newest->Key}}));
  if (!Contains(flow.State.FanOut, newest->ID)) return ResumeTask(ctx, newest->Phase());

  // False sorts before true, so failed and cancelled members come first; IS NOT TRUE puts a null
  // status with the rest.
  const std::vector<TaskRow> members = TRY(Pool->Query<TaskRow>(ctx, R"(
      SELECT id, task_key, COALESCE(status, '') FROM tasks WHERE id = ANY($1::bigint[])
      ORDER BY (status IN ('failed', 'cancelled')) IS NOT TRUE, id)",
                                                                flow.State.FanOut));
  // Every member's failure stays a cause, so the answer keeps its kind (a refusal is still a refusal).
  std::vector<std::string> lines;
  std::vector<Error> failures;
  for (const TaskRow& member : members) {
    // The loop goes on after a failure, so one member does not keep the others from being resumed.
    if (Status resumed = ResumeTask(ctx, member.Phase()); !resumed) {
      failures.push_back(resumed.error().Wrap("{}", member.Key));
      lines.push_back(failures.back().Message());
    }
  }
  if (failures.empty()) return {};
  return Error(Join(lines, "\n"), std::move(failures));
}

void WorkflowEngine::ResumeFromChat(const Context& ctx, std::string_view task_key) const {
  if (Pool == nullptr) return;
  // Where a key repeats, the newest task with it counts, and it must be the workflow's last task
  // or a fan-out member. The gate is copied because RetriesSoFar reads an ordinary step's count
  // from it; without it the retries would start over.
  const Result<int64_t> resumed = Pool->Exec(ctx, R"(
      UPDATE workflows w
      SET status = 'running', updated_at = NOW(),
          status_detail = jsonb_build_object('kind', 'resumed', 'task_key', t.task_key)
                          || CASE WHEN w.status_detail->'gate' IS NULL OR w.status_detail->'gate' = 'null'::jsonb
                                  THEN '{}'::jsonb
                                  ELSE jsonb_build_object('gate', w.status_detail->'gate') END
      FROM (SELECT id, task_key, workflow_id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1) t
      WHERE w.id = t.workflow_id AND w.status IN ('parked', 'paused', 'waiting')
        AND (NOT EXISTS (SELECT 1 FROM tasks later WHERE later.workflow_id = w.id AND later.id > t.id)
             OR COALESCE(w.state->'fan_out', '[]'::jsonb) @> jsonb_build_array(t.id)))",
                                             task_key);
  if (!resumed) Log.Warn("workflow: chat resume failed", {{"task", task_key}, {"err", resumed.error()}});
}

Status WorkflowEngine::Cancel(const Context& ctx, int64_t workflow_id) const {
  const Workflow flow = TRY(Get(ctx, workflow_id));
  if (workflow::Terminal(flow.Status)) return StatusRefused(flow);
  // A not-allowed answer goes on to the task update below, while any other error ends the call
  // before a task is touched.
  if (Status written = WriteStatus(ctx, flow, "", 0, "cancelled", json::Object{{"kind", "cancelled"}});
      !written && !written.error().Is(kErrWorkflowNotAllowed)) {
    // The workflow would run on, so the cancel has not happened.
    Log.Error("workflow: status write failed", {{"workflow", flow.Key}, {"err", written.error()}});
    return written;
  }
  // Running tasks are left to finish; RunAfter ignores their end because the workflow is then
  // terminal.
  TRY(Pool->Exec(ctx, R"(
      UPDATE tasks SET status = 'cancelled', updated_at = NOW()
      WHERE workflow_id = $1 AND status IN ('pending', 'queued'))",
                 flow.ID));
  return {};
}

Status WorkflowEngine::Delete(const Context& ctx, int64_t workflow_id) const {
  if (Pool == nullptr) return kErrWorkflowNotFound;
  const int64_t deleted =
      TRY(Pool->Exec(ctx, "DELETE FROM workflows WHERE id = $1 AND status <> 'running'", workflow_id));
  if (deleted == 1) return {};
  // No row was deleted, either because the workflow is gone or because it is running. Get fails in
  // the first case, so the refusal below is about the second.
  TRY(Get(ctx, workflow_id));
  return Errorf("{}: workflow is running — cancel or park it first", kErrWorkflowNotAllowed);
}

}  // namespace qv::workflows
