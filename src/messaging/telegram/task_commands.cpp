#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "base/decimal.h"
#include "base/json.h"
#include "base/text.h"
#include "messaging/telegram/command_call.h"

namespace qv::telegram::internal {
namespace {

struct Task {
  int64_t ID = 0;
  std::string Status;
  std::optional<Decimal> MaxCost;
  std::optional<int64_t> MaxWallSeconds;
};

// The workflow that a task is a step of.
struct Step {
  int64_t WorkflowID = 0;
  std::string WorkflowKey;
  std::string WorkflowStatus;
  std::string SignoffKey;  // The task whose approval the workflow waits for, if any.
  std::string Label;
};

const std::string& KeyOf(const Call& call) { return call.Args.front(); }

std::string NotFound(const Call& call) { return fmt::format("Task `{}` not found", KeyOf(call)); }

// Repositories may share a key; it then means the newest task.
std::optional<Task> FindTask(const Call& call) {
  return call.DB()
      .QueryOne<Task>(call.Ctx,
                      "SELECT id, status, max_cost_usd, max_wall_seconds FROM tasks WHERE task_key = $1 "
                      "ORDER BY id DESC LIMIT 1",
                      KeyOf(call))
      .Optional();
}

std::optional<Step> FindStep(const Call& call) {
  constexpr std::string_view kQuery = R"(
      SELECT w.id, w.key, w.status,
             COALESCE(CASE WHEN w.status_detail->>'kind' = 'signoff' THEN w.status_detail->>'task_key' END, ''),
             lower(COALESCE((SELECT step->>'label' FROM jsonb_path_query(w.definition, '$[*]') step
                             WHERE step->>'key' = t.workflow_phase LIMIT 1),
                            t.workflow_phase, 'step'))
      FROM tasks t JOIN workflows w ON w.id = t.workflow_id
      WHERE t.id = (SELECT max(id) FROM tasks WHERE task_key = $1))";
  return call.DB().QueryOne<Step>(call.Ctx, kQuery, KeyOf(call)).Optional();
}

// Gives `done` and the task's key as the reply, or the reason why it was not done.
std::string SetStatus(const Call& call, const Task& task, std::string_view status, std::string_view done) {
  const Result<int64_t> written = call.DB().Exec(
      call.Ctx, "UPDATE tasks SET status = $2, updated_at = NOW() WHERE id = $1", task.ID, status);
  if (written) return fmt::format("{} `{}`", done, KeyOf(call));
  call.Env.Log.Warn("telegram command status update failed",
                    {{"task", KeyOf(call)}, {"err", written.error()}});
  return FailureReply(written.error().Message());
}

std::string WorkflowAction(const Call& call, const Step& step, std::string_view action, std::string done) {
  const Result<httpx::Response> answer = call.AskWorker(
      {.Method = "POST", .URL = fmt::format("/internal/workflows/{}/{}", step.WorkflowID, action)});
  if (answer.Is(httpx::kErrInvalidRequest)) return FailureReply(answer.error().Message());
  if (!answer) return FailureReply("worker unreachable");
  if (answer->Status == 200) return done;
  return FailureReply(Or(answer->JSON().value_or(json::Value())["detail"].String(),
                         fmt::format("{} {}", answer->Status, answer->Reason)));
}

std::string ApproveStep(const Call& call, const Step& step) {
  if (step.WorkflowStatus != "waiting" || step.SignoffKey != KeyOf(call)) {
    return fmt::format("Workflow `{}` is `{}` — no {} of `{}` waits for approval", step.WorkflowKey,
                       step.WorkflowStatus, step.Label, KeyOf(call));
  }
  return WorkflowAction(call, step, "approve",
                        fmt::format("✅ Approved the {} of workflow `{}` — the workflow moves on", step.Label,
                                    step.WorkflowKey));
}

std::string RetryStep(const Call& call, const Step& step) {
  if (!IsOneOf(step.WorkflowStatus, {"parked", "paused"})) {
    return fmt::format("Workflow `{}` is `{}` — nothing to resume", step.WorkflowKey, step.WorkflowStatus);
  }
  return WorkflowAction(call, step, "resume", fmt::format("🔄 Resumed workflow `{}`", step.WorkflowKey));
}

}  // namespace

std::string Approve(const Call& call) {
  if (const auto step = FindStep(call)) return ApproveStep(call, *step);
  const auto task = FindTask(call);
  if (!task) return NotFound(call);
  if (!IsOneOf(task->Status, {"pending", "blocked"})) {
    return fmt::format("Task is `{}`, cannot approve", task->Status);
  }
  return SetStatus(call, *task, "queued", "✅ Approved");
}

std::string Reject(const Call& call) {
  if (const auto step = FindStep(call)) {
    return fmt::format(
        "`{}` is a phase of workflow `{}` — cancel the workflow on the dashboard; here, with `POST "
        "/internal/workflows/{}/cancel`",
        KeyOf(call), step->WorkflowKey, step->WorkflowID);
  }
  const auto task = FindTask(call);
  return task ? SetStatus(call, *task, "cancelled", "🚫 Rejected") : NotFound(call);
}

std::string Cancel(const Call& call) {
  const auto task = FindTask(call);
  if (!task) return NotFound(call);
  if (IsOneOf(task->Status, {"done", "cancelled"})) return fmt::format("Task is already `{}`", task->Status);
  return SetStatus(call, *task, "cancelled", "🛑 Cancelled");
}

std::string Retry(const Call& call) {
  if (const auto step = FindStep(call)) return RetryStep(call, *step);
  const auto task = FindTask(call);
  if (!task) return NotFound(call);
  if (!IsOneOf(task->Status, {"failed", "cancelled"})) {
    return fmt::format("Task is `{}`, can only retry failed/cancelled", task->Status);
  }
  return SetStatus(call, *task, "queued", "🔄 Re-queued");
}

std::string Budget(const Call& call) {
  const auto task = FindTask(call);
  if (!task) return NotFound(call);
  using Spent = std::pair<double, double>;
  constexpr std::string_view kSpent =
      "SELECT COALESCE(SUM(cost_usd), 0), COALESCE(SUM(duration_ms), 0) FROM task_runs WHERE task_id = $1";
  const auto [cost, millis] = call.DB().QueryOne<Spent>(call.Ctx, kSpent, task->ID).value_or(Spent());
  const double seconds = millis / 1000;
  const double max_cost = task->MaxCost.value_or(Decimal()).ToDouble();
  const int64_t max_seconds = task->MaxWallSeconds.value_or(0);

  std::string reply =
      fmt::format("💰 *Budget: {}*\nStatus: `{}`\n\nCost: ${:.4f}", KeyOf(call), task->Status, cost);
  reply += max_cost != 0 ? fmt::format(" / ${:.4f}", max_cost) : " (unlimited)";
  reply += fmt::format("\nWall: {:.0f}s", seconds);
  reply += max_seconds != 0 ? fmt::format(" / {}s", max_seconds) : " (unlimited)";
  if (max_cost != 0 && cost > 0) reply += fmt::format("\nCost usage: {:.0f}%", cost / max_cost * 100);
  if (max_seconds != 0 && seconds > 0) {
    reply += fmt::format("\nWall usage: {:.0f}%", seconds / static_cast<double>(max_seconds) * 100);
  }
  return reply;
}

}  // namespace qv::telegram::internal
