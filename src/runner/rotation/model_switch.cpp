/*
 * Moves a running task from its current step of the rotation to the next usable one. Rotate picks
 * the step, commits the work so far, changes the agent's state, and then announces and stores the
 * result. The helpers share plan_.Index, which TakeStep advances: what runs before it sees the old
 * step as current, what runs after it the new one. The reason and the cooling time of the switch
 * are read from members that have to be set before Rotate is called.
 */
#include <fmt/format.h>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/queue/job.h"
#include "runner/core/status.h"
#include "runner/core/task_sql.h"
#include "runner/rotation/rotation.h"
#include "skills/kit/kit.h"

namespace qv::runner {
namespace {

// An execution takes its billing mode from the job, which goes back to the queue when the run is parked or
// interrupted. With the mode it was filed in, the job would block the new step or bill it the wrong way.
Status SetJobBilling(const Context& ctx, db::Execer& db, int64_t task_id, std::string_view mode) {
  // Shared by the read and the write below, which both pass the task's id as $1.
  const std::string job_of_task = fmt::format("id = (SELECT {} FROM tasks t WHERE t.id = $1)", sql::kJobID);
  const auto payload = db.QueryOne<std::string>(
      ctx, "SELECT convert_from(payload, 'UTF8') FROM pgqueuer WHERE " + job_of_task, task_id);
  // A task without a job has no payload to correct, which counts as success; other database errors
  // go back to the caller.
  if (payload.Is(db::kErrNoRows)) return {};

  queue::RunRequest request = TRY(queue::ParsePayload(TRY(payload)));
  if (request.BillingMode == mode) return {};
  request.BillingMode = mode;
  TRY(db.Exec(ctx, "UPDATE pgqueuer SET payload = convert_to($2, 'UTF8') WHERE " + job_of_task, task_id,
              json::Encode(request)));
  return {};
}

// The task's row goes first, and a failure there returns before the job is touched.
Status StampTask(const Context& ctx, db::Execer& db, int64_t task_id, const RunStep& step, int64_t index) {
  TRY(db.Exec(ctx,
              "UPDATE tasks SET agent_vendor = $2, claude_model = $3, claude_mode = $4, current_step = $5 "
              "WHERE id = $1",
              task_id, step.Vendor, step.Model, step.Billing, index));
  return SetJobBilling(ctx, db, task_id, step.Billing);
}

}  // namespace

// Returns false, with the current step unchanged, when the context has ended, no step is usable or
// the budget forbids a switch. The order after that matters: LogSwitch needs the old step as the
// current one, and CommitWork has to come before TakeStep, whose handover text lists the commits
// and changed files.
bool Rotation::Rotate(const Context& ctx) {
  if (ctx.Done()) return false;
  const std::optional<size_t> to = FindNextStep(ctx);
  if (!to) {
    // True as soon as one step of the plan is cooling, even if others are unusable for another
    // reason. A switch that the budget refuses leaves the flag as it was.
    all_cooling_ = EarliestCooling(ctx).has_value();
    return false;
  }
  if (!run_.BudgetAllowsSwitch()) return false;

  // Kept for AnnounceSwitch, since TakeStep overwrites the index.
  const size_t from = plan_.Index;
  LogSwitch(*to);
  CommitWork(ctx);
  TakeStep(ctx, *to);
  AnnounceSwitch(ctx, from);
  RecordModelInUse(ctx);
  return true;
}

// Besides choosing, it reports the steps passed over, so a call has effects on the log and the
// task's events. Step numbers are shown from 1: index 2 is reported as step 3.
std::optional<size_t> Rotation::FindNextStep(const Context& ctx) const {
  const StepChoice choice = NextStep(plan_, std::bind_front(&Rotation::Obstacle, this, ctx));
  for (const StepSkip& skip : choice.Skipped) {
    runner_.Log.Info("rotation: step skipped",
                     {{"task", run_.Task.TaskKey}, {"step", skip.Index + 1}, {"reason", skip.Reason}});
    EmitRun(ctx, runner_, run_.Task.ID, 0, "rotation_step_skipped",
            {{"step", skip.Index + 1},
             {"vendor", skip.Step.Vendor},
             {"model", skip.Step.Model},
             {"billing", skip.Step.Billing},
             {"reason", skip.Reason}});
  }
  return choice.Index;
}

void Rotation::LogSwitch(size_t to) const {
  const std::string old_label = CurrentStep().Label();
  const std::string new_label = plan_.Steps[to].Label();
  runner_.Log.Info(
      "Model switch",
      {{"task", run_.Task.TaskKey}, {"from", old_label}, {"to", new_label}, {"reason", switch_reason_}});
  run_.Log.Banner(fmt::format("[model_switch] step {} → {} ({}): {} → {}", plan_.Index + 1, to + 1,
                              switch_reason_, old_label, new_label));
}

// Does nothing without a worktree or in the untracked flow. A repository that is not local gets
// its commit in every other flow, a local one in those other than kFlowCommit.
void Rotation::CommitWork(const Context& ctx) const {
  const TaskRow& task = run_.Task;
  if (run_.WorktreePath.empty() || task.GitFlow == gitops::kFlowUntracked) return;
  const std::string message = "WIP: " + task.Title;
  if (!run_.Repo.IsLocal()) {
    runner_.Git.EnsureCommitted(ctx, run_.WorktreePath, task.TaskKey, message);
  } else if (task.GitFlow != gitops::kFlowCommit) {
    // That flow works on the operator's own branch, which gets nothing unfinished.
    runner_.Git.EnsureCommittedLocal(ctx, run_.WorktreePath, message);
  }
}

// The index moves late on purpose: the history entry needs the old one, and BuildHandoverText
// needs the new one because it adds the current step.
void Rotation::TakeStep(const Context& ctx, size_t to) {
  const RunStep& old_step = CurrentStep();
  const RunStep& step = plan_.Steps[to];
  history_.push_back({plan_.Index + 1, old_step, std::string(switch_reason_)});

  AgentState& agent = run_.Agent;
  // A session is kept across models of one vendor but not across vendors. From openai gpt-5.4 to
  // openai gpt-5.5 the ID stays; from openai to anthropic it is cleared, and the skills are
  // installed for the new vendor.
  if (step.Vendor != old_step.Vendor) {
    agent.Backend = &vendors::Get(step.Vendor);
    agent.SessionID.clear();
    if (run_.Skills != nullptr) {
      for (const std::string& note : run_.Skills->Install(run_.WorktreePath, step.Vendor)) {
        run_.Log.Print("\n{}\n", note);
      }
    }
  }
  agent.Model = step.Model;
  // A step that names no billing mode keeps the one in use.
  agent.Billing = Or(step.Billing, agent.Billing);
  // Error counts and the short retry belong to the step that was left; the new one starts with
  // neither used up.
  agent.ErrorClassCounts.clear();
  short_retried_ = false;
  plan_.Index = to;
  // With a session to go on with, no handover is needed. An empty ID, whether just cleared or
  // never set, means that the next agent has to be told what happened.
  handover_ = agent.SessionID.empty() ? BuildHandoverText(ctx) : "";
}

std::string Rotation::BuildHandoverText(const Context& ctx) const {
  HandoverInput input{
      .CapBytes = RotationConfigFromEnv().HandoverCapBytes,
      .History = history_,
      .LastFailure = run_.Agent.ErrorContext,
      .DeliveredMessages = run_.Agent.DeliveredMessages,
  };
  // The step now starting closes the history, without a reason since it has not been left.
  input.History.push_back({.Index = plan_.Index + 1, .Step = CurrentStep()});
  // Changes and commits are measured from BaseRev, so without it or a worktree both stay empty.
  if (!run_.WorktreePath.empty() && !run_.BaseRev.empty()) {
    const std::vector<std::string> files = runner_.Git.ChangedFiles(ctx, run_.WorktreePath, run_.BaseRev);
    if (!files.empty()) {
      input.Changes = fmt::format("{} file(s) changed:\n{}", files.size(), Join(files, "\n"));
    }
    input.Commits = runner_.Git.CommitMessages(ctx, run_.WorktreePath, run_.BaseRev);
  }
  return BuildHandover(input);
}

void Rotation::AnnounceSwitch(const Context& ctx, size_t from) const {
  const RunStep& old_step = plan_.Steps[from];
  const RunStep& step = CurrentStep();
  const notify::ModelSwitch notice{
      .TaskKey = run_.Task.TaskKey,
      .RepoName = run_.Repo.Name,
      .FromVendor = old_step.Vendor,
      .FromModel = old_step.Model,
      .FromBilling = old_step.Billing,
      .ToVendor = step.Vendor,
      .ToModel = step.Model,
      .ToBilling = step.Billing,
      .StepFrom = static_cast<int64_t>(from) + 1,
      .StepTo = StepIndex() + 1,
      .Reason = std::string(switch_reason_),
  };
  // `cooling_until` is null in the event when the failure that caused the switch began no
  // cool-down.
  EmitRun(ctx, runner_, run_.Task.ID, 0, "model_switch",
          {{"cooling_until", switch_cooling_until_ ? FormatRFC3339(*switch_cooling_until_) : json::Value()},
           {"from_vendor", notice.FromVendor},
           {"from_model", notice.FromModel},
           {"from_billing", notice.FromBilling},
           {"to_vendor", notice.ToVendor},
           {"to_model", notice.ToModel},
           {"to_billing", notice.ToBilling},
           {"step_from", notice.StepFrom},
           {"step_to", notice.StepTo},
           {"reason_class", notice.Reason}});
  runner_.Notify.ModelSwitch(ctx, notice);
}

// A later execution of the task starts on this step.
void Rotation::RecordModelInUse(const Context& ctx) const {
  // Takes the agent's step rather than the plan's, as the plan's may leave the billing mode empty.
  // A failure is logged and the switch still stands.
  const Status stamped = StampTask(ctx, runner_.Pool, run_.Task.ID, run_.Agent.Step(), StepIndex());
  if (!stamped) {
    runner_.Log.Warn("rotation: could not record the model in use",
                     {{"task", run_.Task.TaskKey}, {"err", stamped.error()}});
  }
}

}  // namespace qv::runner
