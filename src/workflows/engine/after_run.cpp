/*
 * Decides what a workflow does once a run of one of its tasks has ended. AfterRun gives the work
 * its own time limit and hands it to RunAfter, which loads the task with its workflow and drops
 * events that no longer matter. It then checks the step's document, the other members of a fan-out
 * and the need for approval, in that order, before it advances. A document that fails its check
 * either reopens the task with a report or parks the workflow. Retry counts live in the workflow
 * row, so they outlast the call.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/collections.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "workflows/artifactgate/contract.h"
#include "workflows/core/errors.h"
#include "workflows/engine/engine.h"

namespace qv::workflows {
namespace {

// All database work of one hook, the advance and the enqueue included.
constexpr Duration kAfterRunLimit = std::chrono::seconds(15);

// A missing detail, a missing key and a value of another type all read as empty text, so callers
// can compare the result directly.
std::string DetailText(const std::optional<json::Object>& detail, std::string_view key) {
  if (!detail) return "";
  const json::Value* value = detail->Find(key);
  return value != nullptr && value->IsString() ? value->String() : "";
}

// The retries that the gate has made for this step's document so far. An ordinary step counts them in the
// gate of the status detail, but only while that gate judged this very step of this very task: a gate
// carried over from another step counts nothing.
int64_t RetriesSoFar(const Workflow& flow, const PhaseTask& task, const workflow::Step& step, bool member) {
  if (member) {
    // The members share one status detail, so each has its own count in the state, under its task
    // key.
    const auto found = flow.State.GateRetries.find(task.Key);
    return found == flow.State.GateRetries.end() ? 0 : found->second;
  }
  if (!flow.StatusDetail || DetailText(flow.StatusDetail, "task_key") != task.Key) return 0;
  const json::Value* gate = flow.StatusDetail->Find("gate");
  if (gate == nullptr || !gate->IsObject()) return 0;
  const json::Value& verdict = (*gate)["verdict"];
  const json::Value& judged = (*gate)["step"];
  // A passed verdict ends the count, so a document that fails after an earlier pass starts from 0.
  if ((verdict.IsString() && verdict.String() == "pass") || !judged.IsString() ||
      judged.String() != step.Key) {
    return 0;
  }
  const json::Value& retries = (*gate)["retries"];
  return retries.IsNumber() ? retries.Int() : 0;
}

}  // namespace

// A count above zero is merged over the counts of the other tasks; zero removes this task's key,
// which RetriesSoFar then reads as 0. The change is made inside the row, so counts that other
// members wrote meanwhile survive.
Status WorkflowEngine::SetGateRetries(const Context& ctx, int64_t workflow_id, std::string_view task_key,
                                      int64_t count) const {
  TRY(Pool->Exec(ctx, R"(
      UPDATE workflows
      SET state = jsonb_set(state, '{gate_retries}',
                            CASE WHEN $3 > 0
                                 THEN COALESCE(state->'gate_retries', '{}'::jsonb) || jsonb_build_object($2::text, $3)
                                 ELSE COALESCE(state->'gate_retries', '{}'::jsonb) - $2::text END)
      WHERE id = $1)",
                 workflow_id, task_key, count));
  return {};
}

// Handled tells RunAfter to stop, because the gate has parked the workflow, reopened the task or
// found that the status had moved. A pass returns before it is set and hands back the artifact id
// and the gate record for the next status detail.
Result<WorkflowEngine::GateOutcome> WorkflowEngine::GateStep(const Context& ctx, const Workflow& flow,
                                                             const PhaseTask& task,
                                                             const workflow::Step& step) const {
  const std::optional<StepArtifactFound> document =
      StepArtifact(ctx, task.ID, step.Output->Kind, step.Output->File);
  // A missing document becomes a finding of its own, so it takes the same retry and park path as
  // one that breaks the contract.
  const std::vector<artifactgate::Finding> findings =
      document ? artifactgate::CheckDoc(document->Text, *step.Contract)
               : std::vector<artifactgate::Finding>{
                     {"artifact", fmt::format("the {} task wrote no `{}`", step.Label, step.Output->File)}};
  const bool member = !step.Vendors.empty() && Contains(flow.State.FanOut, task.ID);
  const int64_t retries = RetriesSoFar(flow, task, step, member);
  GateOutcome outcome{.ArtifactID = document ? document->ID : 0,
                      .Record = {{"step", step.Key},
                                 {"verdict", findings.empty() ? "pass" : "fail"},
                                 {"findings", static_cast<int64_t>(findings.size())},
                                 {"retries", retries}}};
  if (member && findings.empty() && retries > 0) TRY(SetGateRetries(ctx, flow.ID, task.Key, 0));
  const std::string_view action = artifactgate::NextAction(findings, retries);
  if (action == "pass") return outcome;

  outcome.Handled = true;
  if (action == "park") {
    outcome.Record.Set("verdict", "park");
    Park(ctx, flow,
         {{"kind", "gate_parked"},
          {"task_key", task.Key},
          {"artifact_id", outcome.ArtifactID},
          {"gate", outcome.Record},
          // What the operator has to see to decide, not only how many.
          {"gate_findings", findings}});
    return outcome;
  }
  outcome.Record.Set("retries", retries + 1);
  // The status is written before the task is reopened: if the workflow has moved on, the refusal
  // ends here as handled and ContinueTask is not reached. With one retry made so far the record
  // now says 2, which RetriesSoFar finds after the next run.
  Status retried =
      WriteStatus(ctx, flow, flow.Status, member ? task.ID : 0, "running",
                  json::Object{{"kind", "gate_retry"}, {"task_key", task.Key}, {"gate", outcome.Record}});
  if (!retried) {
    if (retried.error().Is(kErrWorkflowNotAllowed)) return outcome;
    return retried.error();
  }
  if (member) TRY(SetGateRetries(ctx, flow.ID, task.Key, retries + 1));

  // A failed lookup and a task without a run both count as having no session.
  const std::string session = Pool->QueryOptional<std::string>(ctx, R"(
          SELECT COALESCE(session_id, '') FROM task_runs WHERE task_id = $1 ORDER BY id DESC LIMIT 1)",
                                                               task.ID)
                                  .Optional()
                                  .value_or(std::nullopt)
                                  .value_or("");
  const std::string path = document ? document->LogicalPath : step.Output->File;
  const std::string report = artifactgate::FailureReport(path, findings);
  const std::string note =
      artifactgate::RetryPrompt(report, path, document ? document->Text : "", !session.empty());
  TRY(ContinueTask(ctx, task.ID, note));
  return outcome;
}

// The documents of the whole group are checked again, since this call comes from the run of one
// member and does not hold the verdicts on the others. A member that still runs, has failed or
// lacks a valid document keeps the step open.
Result<bool> WorkflowEngine::FanOutDone(const Context& ctx, const Workflow& flow,
                                        const workflow::Step& step) const {
  struct Member {
    int64_t ID = 0;
    std::string Status;
  };
  const std::vector<Member> members = TRY(Pool->Query<Member>(
      ctx, "SELECT id, COALESCE(status, '') FROM tasks WHERE id = ANY($1)", flow.State.FanOut));
  // A member whose row is gone also keeps the step open.
  if (members.size() != flow.State.FanOut.size()) return false;
  for (const Member& member : members) {
    if (member.Status != "test" && member.Status != "done") return false;
    if (!step.Contract) continue;
    const auto document = StepArtifact(ctx, member.ID, step.Output->Kind, step.Output->File);
    if (!document || !artifactgate::CheckDoc(document->Text, *step.Contract).empty()) return false;
  }
  return true;
}

Status WorkflowEngine::AfterRun(const Context& ctx, int64_t task_id, bool success) const {
  // A failure under a cancelled context says nothing about the step, so it does not park the
  // workflow.
  if (ctx.Done() && !success) return {};
  if (Pool == nullptr) return {};
  // Detached, so that a successful run still moves its workflow when the caller's context has
  // already ended.
  const CancelScope limited = ctx.Detached().WithTimeout(kAfterRunLimit);
  return RunAfter(limited, task_id, success);
}

Status WorkflowEngine::RunAfter(const Context& ctx, int64_t task_id, bool success) const {
  Result<std::pair<PhaseTask, Workflow>> loaded = LoadPhase(ctx, task_id);
  if (loaded.Is(kErrWorkflowNotFound)) return {};
  const auto [task, flow] = TRY(std::move(loaded));

  // An operator's park holds against the end of a run. A park by the gate or by a failed phase
  // does not, so a later good run of an ordinary step's task can still carry the workflow on.
  if (workflow::Terminal(flow.Status) || flow.Status == "paused" ||
      (flow.Status == "parked" && DetailText(flow.StatusDetail, "kind") == "operator_park")) {
    return {};
  }
  if (!task.Latest && !Contains(flow.State.FanOut, task.ID)) return {};

  std::optional<workflow::Step> step;
  if (task.Phase == workflow::kDeliver) {
    step = DeliverStep(flow.Definition);
  } else if (const workflow::Step* found = workflow::Find(flow.Definition, task.Phase)) {
    step = *found;
  }
  if (!step) {
    Log.Warn("workflow: task names no step of the definition",
             {{"workflow", flow.Key}, {"step", task.Phase}});
    return {};
  }
  const bool member = !step->Vendors.empty() && Contains(flow.State.FanOut, task.ID);

  if (!success) {
    Park(ctx, flow, {{"kind", "phase_failed"}, {"phase", task.Phase}, {"task_key", task.Key}});
    return {};
  }
  // For a member any park holds, since the cause may lie with another member.
  if (member && flow.Status == "parked") return {};

  int64_t artifact_id = 0;
  std::optional<json::Value> gate;
  if (step->Output && step->Contract) {
    const GateOutcome outcome = TRY(GateStep(ctx, flow, task, *step));
    if (outcome.Handled) return {};
    artifact_id = outcome.ArtifactID;
    gate = json::Value(outcome.Record);
  } else if (step->Output) {
    if (const auto document = StepArtifact(ctx, task.ID, step->Output->Kind, step->Output->File)) {
      artifact_id = document->ID;
    }
  }
  if (member && !TRY(FanOutDone(ctx, flow, *step))) return {};

  // With "if_option" the step waits unless AutoApprovePlan is set; a value other than these two
  // advances at once.
  const bool signoff =
      step->Signoff == "always" || (step->Signoff == "if_option" && !flow.Options.AutoApprovePlan);
  if (signoff) {
    json::Object detail{
        {"kind", "signoff"}, {"task_key", task.Key}, {"step", step->Key}, {"artifact_id", artifact_id}};
    if (gate) detail.Set("gate", *gate);
    Status waiting = WriteStatus(ctx, flow, member ? "running" : flow.Status, member ? task.ID : 0, "waiting",
                                 std::move(detail));
    // A refused write means that the workflow is no longer in the expected state, so the message
    // is not sent either.
    if (!waiting) return waiting.error().Is(kErrWorkflowNotAllowed) ? Status() : waiting;
    std::string text = fmt::format("✋ Workflow {} · {} waits for your approval", flow.Key, step->Label);
    if (const std::string base = config::Current()->DashboardLinkBase(); !base.empty()) {
      text += fmt::format("\n{}/workflows/{}", base, flow.ID);
    }
    NotifyText(ctx, text);
    return {};
  }

  Status advanced = Advance(ctx, flow, task.Key, gate, flow.Status);
  // A fan-out that has moved meanwhile needs nothing more from this run.
  if (advanced || advanced.error().Is(kErrFanOutMoved)) return {};
  if (advanced.error().Is(kErrStepSkillUnavailable)) {
    Park(ctx, flow,
         {{"kind", "skill_missing"}, {"task_key", task.Key}, {"error", advanced.error().Message()}});
    return {};
  }
  return advanced;
}

}  // namespace qv::workflows
