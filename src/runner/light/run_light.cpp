/*
 * Takes a light task from its database row to its end. RunLightweightTask loads the row and LetIn
 * decides whether it may start and completes it with its skill and vendor. Run then prepares the
 * workplace and the inherited inputs, sends verify tasks their own way and passes the others
 * through the gates to RunWithAgent. A step that cannot go on has the task ended or dealt with on
 * the spot and returns false or nothing, so callers just return.
 */
#include "runner/light/run_light.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/registry.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/elevate/elevate.h"
#include "runner/core/attachments.h"
#include "runner/core/outage.h"
#include "runner/core/paths.h"
#include "runner/core/rows.h"
#include "runner/light/agent_run.h"
#include "runner/light/briefing.h"
#include "runner/light/ending.h"
#include "runner/light/image_watch.h"
#include "runner/light/verify_task.h"
#include "runner/metrics/work_kind.h"
#include "runner/prompts/admin.h"
#include "runner/rotation/gates.h"
#include "skills/format/name.h"

namespace qv::runner {
namespace light {
namespace {

constexpr int64_t kTimeoutMinutes = 30;
constexpr int64_t kAdminTimeoutMinutes = 60;

// What the job asks for.
struct Terms {
  // First the mode that the job requests; Run passes on new Terms with the mode that the billing
  // gate answers.
  std::string Billing;
  std::optional<int64_t> MaxTurns;
};

// Refuse has already ended the task when this returns false. An admitted run leaves a log line and
// an event with the host's facts, since it goes on without a sandbox.
bool AdmitAdministration(const Task& task) {
  if (const std::optional<std::string> reason = AdminRefusal(task.Row.CreatedBy)) {
    task.Log.Print("\n[admin] refused: {}\n", *reason);
    task.Emit("admin_refused", {{"reason", *reason}});
    Refuse(task, "admin task refused — " + *reason);
    return false;
  }
  const elevate::Facts& host = elevate::Detect();
  task.Log.Print("\n[admin] unsandboxed run on {} — {}\n", host.OS, host.Summary());
  task.Emit("admin_elevation", {{"os", host.OS}, {"elevated", host.Elevated}, {"sudo", host.Sudo}});
  return true;
}

// Nothing when the task has been failed.
std::optional<Task> LetIn(Task task) {
  task.Log.Banner(
      fmt::format("Task {} ({}) started at {}", task.Row.TaskKey, task.Kind, NowISO(task.Ctx.Now())));
  // Comes before any other work, so a refused admin task resolves no skill and prepares no
  // workplace.
  if (task.IsAdmin() && !AdmitAdministration(task)) return std::nullopt;
  if (task.IsSkill()) {
    auto called = skills::ResolveTaskSkill(task.Ctx, &task.Worker.Pool, task.Row.ID);
    if (!called) {
      FailPreparation(task, "skill", called.error());
      return std::nullopt;
    }
    task.Called = std::move(*called);
    // A first run has no earlier skill to compare with; for a continuation this is what a notice
    // of a changed skill names as the old one.
    if (task.Row.IsContinuation) {
      task.EarlierSkill = skills::LastBoundSkill(task.Ctx, &task.Worker.Pool, task.Row.ID);
    }
  }
  // A vendor set in the row wins. The default has to be in place before Run, as the vendor gate
  // and the choice of backend both read it from the row.
  task.Row.AgentVendor =
      Or(task.Row.AgentVendor, task.IsImageWatch() ? catalog::kGoogle : catalog::kAnthropic);
  return task;
}

// A continuation resumes the session handed in. A first run asks its workflow for one instead, and
// an empty answer means a fresh session.
Result<Inheritance> Inherit(const Task& task, std::string own_session) {
  const Seams seams = task.Worker.Caps.SeamSet.OrFree();
  Inheritance inherited{.Session = std::move(own_session)};
  if (!task.Row.IsContinuation) {
    inherited.Session = seams.Workflow->InheritedSession(task.Ctx, task.Worker, task.Row.ID);
    if (!inherited.Session.empty()) {
      task.Log.Print("\n[workflow] continuing the workflow's session {}\n", inherited.Session);
    }
  }
  inherited.PinnedInputs =
      TRY(seams.Artifacts->PrepareArtifactInputs(task.Ctx, task.Worker, task.Row.ID, task.ResultDir,
                                                 /*restore=*/task.Row.IsContinuation));
  return inherited;
}

// The billing mode to run in, or nothing when a gate has dealt with the task.
std::optional<std::string> PassGates(const Task& task, std::string_view requested_mode) {
  // The vendor gate goes first, and if it holds the task back, billing is not looked at.
  if (!VendorGate(task.Ctx, task.Worker, task.Row)) return std::nullopt;
  return BillingGate(task.Ctx, task.Worker, task.Row, task.Row.ClaudeModel, requested_mode);
}

AgentInvocation InvocationOf(const Task& task, const Terms& terms, const Workplace& place, const Reach& reach,
                             const Inheritance& inherited, const Briefing& briefing) {
  const TaskRow& row = task.Row;
  AgentInvocation invocation{.Backend = &vendors::Get(row.AgentVendor),
                             .WorktreePath = place.Dir,
                             .Prompt = briefing.Prompt,
                             .Model = row.ClaudeModel,
                             .AllowedTools = briefing.Tools.Allowed,
                             .SessionID = inherited.Session,
                             .TimeoutMinutes = task.IsAdmin() ? kAdminTimeoutMinutes : kTimeoutMinutes,
                             .TaskID = row.ID,
                             .ClaudeMode = terms.Billing,
                             .MaxTurns = terms.MaxTurns,
                             .TaskKey = row.TaskKey,
                             .HasRepoRefs = reach.HasRepoRefs,
                             .AddDirs = reach.AddDirs,
                             .ReadDirs = reach.ReadDirs,
                             .Images = row.Images,
                             .TurnImages = briefing.TurnImages,
                             .Files = row.Files,
                             .Unsandboxed = task.IsAdmin(),
                             .GitPush = place.Push,
                             .DisallowedTools = briefing.Tools.Disallowed};
  // The new images go into both lists, on top of TurnImages. With one file in the row and two new
  // images, Files holds three entries, which RunWithAgent relies on when it asks whether there is
  // anything to look at.
  AppendAll(invocation.Images, briefing.TurnImages);
  AppendAll(invocation.Files, briefing.TurnImages);
  // An image watch keeps the default MCP settings. For other tasks a missing repository is passed
  // as 0.
  if (!task.IsImageWatch()) {
    invocation.MCP = {.RepoID = row.RepoID.value_or(0), .CreatedBy = row.CreatedBy, .Mode = row.MCPMode};
  }
  // Holds the task by reference, so the invocation must not outlive it. The cleanup context is
  // there so that the operator's messages can still be handed back when the run's own context has
  // ended.
  invocation.OnUndelivered = [&task](std::string_view text) {
    task.Worker.Caps.OperatorOrFree().RestoreOperatorBlock(CleanupContext(task.Ctx), task.Worker.Pool,
                                                           task.Row.TaskKey, text);
  };
  return invocation;
}

bool RunWithAgent(const Task& task, const Terms& terms, const Workplace& place,
                  const Inheritance& inherited) {
  // Tasks of other kinds get an empty line here, which counts as success.
  const Result<std::string> opening_line =
      task.IsImageWatch() ? StartImageWatch(task) : Result<std::string>();
  if (!opening_line) {
    FailPreparation(task, "image2text", opening_line.error());
    return false;
  }
  const Reach reach = ResolveReach(task, place);
  SkillSet skill_set(task, place.Dir);
  // Has to precede Brief, which puts the kit's block into the prompt.
  if (const Status prepared = skill_set.PrepareKit(); !prepared) {
    FailPreparation(task, "skills", prepared.error());
    return false;
  }

  const Briefing briefing = Brief(task, place, reach, skill_set, inherited);
  AgentInvocation invocation = InvocationOf(task, terms, place, reach, inherited, briefing);
  // Files already includes the watch's new images, so one fresh image is enough to start an agent,
  // and so is an operator message. A continuation always gets its agent, even with neither.
  const bool nothing_to_see =
      !task.Row.IsContinuation && invocation.Files.empty() && briefing.Messages.empty();
  if (task.IsImageWatch() && nothing_to_see) return AnswerWithoutAgent(task, place, *opening_line);
  return RunAgentOnce(task, place, skill_set, std::move(invocation), briefing.Messages);
}

bool Run(const Task& task, const Terms& asked, std::string own_session) {
  // The workplace comes first: a failure here leaves the workflow's session and the artifacts
  // untouched.
  const Result<Workplace> place = PrepareWorkplace(task);
  if (!place) {
    FailPreparation(task, "workdir", place.error());
    return false;
  }
  const Result<Inheritance> inherited = Inherit(task, std::move(own_session));
  if (!inherited) {
    FailPreparation(task, "artifacts", inherited.error(), "artifact_input_unresolved");
    return false;
  }
  // Branches off ahead of the gates, so a verify task is held back by neither vendor nor billing,
  // yet its artifact inputs have been prepared.
  if (task.Called && task.Called->Skill.Name == skills::kTaskVerifySkill) return RunVerifyTask(task, *place);

  const std::optional<std::string> billing = PassGates(task, asked.Billing);
  // An empty billing means that a gate has dealt with the task, so false is returned without
  // ending it here.
  return billing && RunWithAgent(task, {.Billing = *billing, .MaxTurns = asked.MaxTurns}, *place, *inherited);
}

}  // namespace
}  // namespace light

bool RunLightweightTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_type,
                        std::string_view billing_mode, std::optional<int64_t> max_turns) {
  // "Skill" becomes "skill", and an empty type counts as "skill" too.
  const std::string kind = Or(ToLower(task_type), "skill");
  EnsureWorkKind(ctx, runner, task_id);
  const Result<TaskRow> row = OutlastOutage(
      ctx, runner.Log, task_id, [&](const Context&) { return LoadTask(ctx, runner.Pool, task_id); });
  // Without a row there is no task key, hence no task log and no status to write: the worker's log
  // is the only place to tell.
  if (!row) {
    runner.Log.Error("light task not found", {{"type", kind}, {"task", task_id}, {"err", row.error()}});
    return false;
  }

  // Only a continuation takes a stored session; a first run starts with "" and leaves the choice
  // to Inherit.
  std::string own_session = row->IsContinuation ? TakeContinuation(ctx, runner.Pool, task_id) : "";
  const std::optional<light::Task> task = light::LetIn({.Ctx = ctx,
                                                        .Worker = runner,
                                                        .Row = ExtractImages(ctx, *row),
                                                        .Kind = kind,
                                                        .Log = TaskLog::PerWrite(runner.Log, row->TaskKey),
                                                        .ResultDir = ResultFolder(row->TaskKey)});
  // Unlike a coding task, a light one reads a limit of 0 as not set.
  const std::optional<int64_t> own_limit = row->MaxTurns == 0 ? std::nullopt : row->MaxTurns;
  // A row limit of 12 goes in as 12, one of 0 as nothing, and TurnLimit settles it against the
  // job's max_turns.
  const light::Terms terms{.Billing = std::string(billing_mode), .MaxTurns = TurnLimit(max_turns, own_limit)};
  // Run is reached only if LetIn returned a task; otherwise the task has already been failed or
  // refused.
  return task && light::Run(*task, terms, std::move(own_session));
}

}  // namespace qv::runner
