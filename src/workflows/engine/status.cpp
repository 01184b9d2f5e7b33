/*
 * Moves a workflow between statuses and reopens or queues its tasks. Status changes go through
 * WriteStatus, a conditional update that takes effect only if the row still matches what the
 * caller saw, so of two competing changes the later one gets an error. SetStatus and Park build on
 * it, and a notice goes out after the write succeeded. Failures to queue a task or to write a park
 * are logged and not returned.
 */
#include <fmt/format.h>

#include "vault/secret_scan.h"
#include "workflows/core/errors.h"
#include "workflows/engine/engine.h"
#include "workflows/workflow/definition.h"

namespace qv::workflows {
namespace {

// A detail's value as the operator reads it.
std::string Plain(const json::Object& detail, std::string_view key) {
  // A missing key and a JSON null give the same text. Strings are returned without the quotes that
  // encoding would add.
  const json::Value* value = detail.Find(key);
  if (value == nullptr || value->IsNull()) return "<nil>";
  if (value->IsString()) return value->String();
  return json::Encode(*value);
}

}  // namespace

// An empty `expected` accepts any status that is not final, and a `fan_task` of 0 skips the
// fan-out test. Otherwise the row must still have that status and list that task in its state. The
// conditions are part of the update itself, so nothing can change between test and write.
Status WorkflowEngine::WriteStatus(const Context& ctx, const Workflow& flow, std::string_view expected,
                                   int64_t fan_task, std::string_view status,
                                   std::optional<json::Object> detail) const {
  // The gate of the old detail is carried over when the new one has none or a null one. A gate
  // given by the caller wins, and a call without any detail drops the old gate.
  if (detail && flow.StatusDetail) {
    const json::Value* kept = flow.StatusDetail->Find("gate");
    const json::Value* given = detail->Find("gate");
    if (kept != nullptr && (given == nullptr || given->IsNull())) detail->Set("gate", *kept);
  }
  // Without a detail the column receives JSON null, which is a value and not SQL NULL.
  const std::string detail_json = detail ? json::Encode(*detail) : "null";
  const int64_t changed = TRY(Pool->Exec(ctx, R"(
      UPDATE workflows SET status = $2, status_detail = $3::jsonb, updated_at = NOW()
      WHERE id = $1 AND status NOT IN ('done', 'failed', 'cancelled')
        AND ($4 = '' OR status = $4)
        AND ($5 = 0 OR COALESCE(state->'fan_out', '[]'::jsonb) @> jsonb_build_array($5::bigint)))",
                                         flow.ID, status, detail_json, expected, fan_task));
  // No changed row means that the workflow is gone, final, or no longer in the expected state; the
  // caller gets one error for all of these.
  if (changed != 1) {
    return Errorf("{}: the workflow changed meanwhile — reload and try again", kErrWorkflowNotAllowed);
  }
  return {};
}

Status WorkflowEngine::SetStatus(const Context& ctx, const Workflow& flow, std::string_view status,
                                 std::optional<json::Object> detail) const {
  // The status in `flow` is the expected one, so a copy loaded before another change cannot
  // overwrite that change.
  return WriteStatus(ctx, flow, flow.Status, 0, status, std::move(detail));
}

void WorkflowEngine::Park(const Context& ctx, const Workflow& flow, json::Object detail) const {
  // The text is built first because `detail` is moved into SetStatus below.
  const std::string text = fmt::format("⏸ Workflow {} needs you: {} on {}", flow.Key, Plain(detail, "kind"),
                                       Plain(detail, "task_key"));
  // When the write loses to another change, the operator is not told of a park that did not
  // happen.
  if (Status parked = SetStatus(ctx, flow, "parked", std::move(detail)); !parked) {
    Log.Warn("workflow: park not written", {{"workflow", flow.Key}, {"err", parked.error()}});
    return;
  }
  NotifyText(ctx, text);
}

void WorkflowEngine::NotifyText(const Context& ctx, std::string_view text) const {
  if (Notify != nullptr) Notify->Text(ctx, text);
}

void WorkflowEngine::EnqueueTask(const Context& ctx, int64_t task_id) const {
  if (!Enqueue) return;
  if (Status queued = Enqueue(ctx, task_id); !queued) {
    Log.Warn("workflow: step task not queued", {{"task", task_id}, {"err", queued.error()}});
  }
}

// The reopened task keeps its row and key and is marked as a continuation. The note is stored
// before the task is queued, so the run that follows can find it.
Status WorkflowEngine::ContinueTask(const Context& ctx, int64_t task_id, std::string_view note) const {
  const std::string task_key = TRY(Pool->QueryOne<std::string>(ctx, R"(
      UPDATE tasks SET is_continuation = TRUE, status = 'pending', suspended_reason = NULL, suspended_at = NULL,
                       updated_at = NOW()
      WHERE id = $1 RETURNING task_key)",
                                                               task_id)
                                       .Wrap("could not reopen task {}", task_id));
  if (!note.empty()) {
    TRY(Pool->Exec(ctx, R"(
        INSERT INTO task_messages (from_task_key, to_task_id, to_task_key, kind, subject, body)
        VALUES ('harness', $1, $2, 'request', 'Workflow step gate', $3))",
                   task_id, task_key, vault::RedactSecrets(note).Text)
            .Wrap("could not post the gate note to {}", task_key));
  }
  EnqueueTask(ctx, task_id);
  return {};
}

// Replaces the whole state, so the caller must pass all of it. Any Execer will do; Start passes
// its transaction to commit the state together with the tasks.
Status WriteState(const Context& ctx, db::Execer& db, int64_t workflow_id, const WorkflowState& state) {
  TRY(db.Exec(ctx, "UPDATE workflows SET state = $2::jsonb WHERE id = $1", workflow_id, json::Encode(state)));
  return {};
}

}  // namespace qv::workflows
