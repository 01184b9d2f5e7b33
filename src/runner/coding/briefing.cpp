/*
 * Gathers what the prompts of a coding run need and turns it into their input. The steps share one
 * briefing and go in order from reach through evidence and plan gate to prompt blocks: memory is
 * recalled within the scope that the reach set, and the allow-list is asked for with the plan that
 * the gate approved. A step answers false when the run must stop there. A failed setup settles the
 * checkout and is reported before that answer, so the caller only has to stop.
 */
#include "runner/coding/briefing.h"

#include <optional>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "os/fs.h"
#include "platform/strutil/task_key.h"
#include "runner/coding/evidence.h"
#include "runner/coding/scope.h"
#include "runner/core/approval_gate.h"
#include "runner/core/leases.h"
#include "runner/core/paths.h"
#include "runner/core/references.h"
#include "runner/core/status.h"
#include "runner/prompts/blocks.h"

namespace qv::runner::coding {
namespace {

std::string WorkspaceBlock(const CodingRun& run, const Briefing& briefing) {
  const std::string grants = workspace::Render(briefing.Workspace.Grants, run.Commits());
  if (briefing.PinnedInputs.empty()) return grants;
  return Trim(grants + RenderPinnedInputs(briefing.PinnedInputs));
}

}  // namespace

PromptInput Briefing::Prompt(const CodingRun& run, const TaskCheckout& checkout) const {
  // Read once for two uses, so that the rendering of the referenced repositories agrees with the
  // flag that the prompt gets.
  const bool lanes = run.Worker.Caps.KelmLanes;
  return {.RepoName = run.Repo.Name,
          .Branch = checkout.Branch(),
          .TaskKey = run.Task.TaskKey,
          .Title = run.Task.Title,
          .Description = run.Task.Description,
          .Acceptance = run.Task.Acceptance,
          .ReferencedRepos = reporefs::Render(Refs.Refs, lanes, Workspace.RepoIDs()),
          .Workspace = WorkspaceBlock(run, *this),
          .Backlog = Backlog,
          .RepoMap = RepoMap,
          .RealitySignal = Reality.Text,
          .ApprovedPlan = ApprovedPlan,
          .SkipVerify = run.Task.SkipVerify,
          .GateBlock = GateBlock,
          .SkillBlock = SkillBlock,
          .GitFlow = run.Task.GitFlow,
          .LocalRepo = run.IsLocal(),
          .CarriedChanges = checkout.CarriedChanges(),
          .TaskType = run.Task.TaskType,
          .KelmLanes = lanes,
          .ArtifactsLane = run.Seam.HasArtifacts(),
          .DeliverablesDir = DeliverablesDir};
}

void Briefing::ExtendLocks(const CodingRun& run) const {
  ExtendLock(run.Ctx, run.Worker, run.Task.ID, run.Task.TaskKey);
}

bool Preparation::ResolveReach() {
  const References references{Run.Ctx, Run.Worker, Run.Task, Run.Log};
  const ReadAhead::ReachReads& read = Ahead.Reach();
  Brief.Workspace = references.Workspace(read.Workspace, Checkout.Path(), /*can_commit=*/Run.Commits());
  // Stopping here leaves the references, scope and backlog empty, while the workspace is already
  // there for the end of the run.
  if (!PrepareArtifactInputs()) return false;
  // After the pinned inputs, which a result folder inside the checkout would hold.
  if (!Run.Task.IsContinuation && !Early) Early.emplace(Run, Checkout.Path(), Checkout.Branch());
  Brief.Refs = references.Repos(/*report_ids=*/true);
  // The scope is resolved from the workspace and the references, so both have to be stored before
  // it.
  Brief.Scope = ResolveScope(Run, Checkout, Brief.Workspace, Brief.Refs, read.Scope);
  Brief.Backlog = references.Backlog();
  return true;
}

// AwaitStore throws if the noting of the checkout failed, so this can also end by an exception,
// without a call to Fail here.
bool Preparation::PrepareArtifactInputs() {
  const std::string folder = ResultFolder(Run.Task.TaskKey);
  // Pinned inputs written into the checkout are no leftovers of the run's.
  if (path::IsWithin(Checkout.Path(), folder)) Checkout.AwaitStore();
  Result<std::vector<std::string>> inputs =
      Run.Seam.Artifacts->PrepareArtifactInputs(Run.Ctx, Run.Worker, Run.Task.ID, folder, /*restore=*/false);
  if (!inputs) {
    Fail("artifacts", "artifact_input_unresolved", inputs.error());
    return false;
  }
  Brief.PinnedInputs = std::move(*inputs);
  PrepareDeliverables(folder);
  // Pinned inputs alone are enough: with one input and a folder inside the checkout,
  // DeliverablesDir stays empty and ResultDir is still set.
  if (!Brief.PinnedInputs.empty() || !Brief.DeliverablesDir.empty()) Brief.ResultDir = folder;
  return true;
}

// Nothing here fails the run. DeliverablesDir is set only once the folder is there; otherwise it
// stays empty, and the prompt is given it that way.
void Preparation::PrepareDeliverables(const std::string& folder) {
  if (!Run.Seam.HasArtifacts() || !strutil::SafeLogKey(Run.Task.TaskKey)) return;
  if (path::IsWithin(Checkout.Path(), folder)) {
    Run.Log.Write(
        "\n[artifacts] the result folder lies inside the checkout — no Deliverables folder for this run\n");
  } else if (const Status made = os::MkdirAll(folder); !made) {
    Run.Log.Print("\n[artifacts] could not create the Deliverables folder: {}\n", made.error());
  } else {
    Brief.DeliverablesDir = folder;
  }
}

// Early is used without a check. That holds because ResolveReach fills it for a run that is no
// continuation, and a continuation returns before it is needed.
bool Preparation::CollectEvidence() {
  if (Run.Task.IsContinuation) {
    Run.Log.Write("\n[continuation] skipping Phase 1 evidence pipeline\n");
    return true;
  }
  Brief.RepoMap = Early->RepoMap();
  Brief.Reality = Early->Reality();
  const EvidenceSettings& settings = Ahead.Reach().Evidence;
  // The reality signal is stored before this check, so a run that abstains still has it at its
  // end. Memory is recalled only for a run that goes on.
  if (AbstainBelowThreshold(Run, Checkout, Brief.Reality, settings)) return false;
  Brief.Recall = RecallMemory(Run, Brief.Scope, settings);
  return true;
}

// The gate's answer has three forms: no value stops the run, an empty plan lets it go on without
// one, and a text is the approved plan, which goes into the prompt and the allow-list request. A
// run that does not meet the gate passes with ApprovedPlan left as it was.
bool Preparation::RunPlanGate(const AgentState& agent) {
  const TaskRow& task = Run.Task;
  if (!Run.MeetsPlanGate()) return true;
  if (Run.Stopped()) return false;
  std::optional<std::string> plan = Run.Seam.Plan->RunPlanGate(Run.Ctx, Run.Worker,
                                                               {.TaskID = task.ID,
                                                                .TaskKey = task.TaskKey,
                                                                .Title = task.Title,
                                                                .Description = task.Description,
                                                                .Acceptance = task.Acceptance,
                                                                .RepoID = Run.Repo.ID,
                                                                .RepoName = Run.Repo.Name,
                                                                .TimeoutMinutes = Run.Repo.TimeoutMin,
                                                                .WorktreePath = Checkout.Path(),
                                                                .ClaudeMode = agent.Billing,
                                                                .Backend = agent.Backend,
                                                                .Model = agent.Model,
                                                                .TaskLog = Run.Log});
  if (!plan) return false;
  Brief.ApprovedPlan = std::move(*plan);
  if (!Brief.ApprovedPlan.empty()) {
    Run.Log.Write("\n[plan_gate] plan approved, proceeding to implementation\n");
  }
  return true;
}

// The two halves may overlap, so neither may write what the other reads: of the briefing, the
// first reads ApprovedPlan and the second writes GateBlock. Their results are stored after both
// have ended.
bool Preparation::PreparePromptBlocks() {
  // The allow-list is only read, from rows that nothing here writes, so it is read while the skills are
  // prepared.
  auto [allowlist, skill_block] = Beside(
      [&] {
        return Run.Seam.Preflight->GetPreflightAllowlist(Run.Ctx, Run.Worker, Run.Task.ID, Run.Task.Mode,
                                                         Brief.ApprovedPlan);
      },
      [&] {
        ReadAhead::PromptReads read = Ahead.TakePrompt();
        if (read.SideEffectGate) Brief.GateBlock = RenderGatePromptBlock();
        return Skills.Prepare(Checkout.Path(), std::move(read.Skills));
      });
  if (!skill_block) {
    Fail("skills", "error", skill_block.error());
    return false;
  }
  Brief.SkillBlock = std::move(*skill_block);
  Brief.PreflightAllowlist = std::move(allowlist);
  return true;
}

// The checkout is settled first, so that what a committing run left is saved or undone, and a
// local checkout is back on its branch, before the failure is reported. A later Settle then leaves
// the checkout alone.
void Preparation::Fail(std::string_view label, std::string_view event_type, const Error& error) {
  Checkout.Settle(/*success=*/false);
  FailSetup(Run.Ctx, Run.Worker, Run.Log,
            {.TaskID = Run.Task.ID,
             .TaskKey = Run.Task.TaskKey,
             .RepoName = Run.Repo.Name,
             .Label = label,
             .EventType = event_type,
             .Reason = error.Message()});
}

}  // namespace qv::runner::coding
