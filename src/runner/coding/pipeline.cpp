#include "runner/coding/pipeline.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "backends/vendors/registry.h"
#include "base/path.h"
#include "os/crash.h"
#include "platform/db/db.h"
#include "runner/coding/attempts.h"
#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/conversation.h"
#include "runner/coding/evidence.h"
#include "runner/coding/outcome.h"
#include "runner/coding/read_ahead.h"
#include "runner/coding/run_skills.h"
#include "runner/coding/spending.h"
#include "runner/core/after_job.h"
#include "runner/core/paths.h"
#include "runner/core/status.h"
#include "skills/kit/usage.h"

namespace qv::runner::coding {
namespace {

// Owns the parts that have to outlast a crash, because the end of the run needs them.
class Pipeline {
 public:
  Pipeline(const CodingRun& run, std::string_view billing_mode)
      : run_(run),
        agent_{.Backend = &vendors::Get(run.Vendor()),
               .Model = run.Model(),
               .Billing = std::string(billing_mode)} {}

  bool Execute() {
    bool success = false;
    if (const std::optional<os::Crash> crash = os::CatchCrash([&] { success = Work(); })) {
      run_.Worker.Log.Error("Unhandled error in task",
                            {{"task", run_.Task.TaskKey}, {"recover", crash->What}, {"stack", crash->Stack}});
      FailCrash(run_, checkout_, crash->What);
    }
    Finish(success);
    return success;
  }

 private:
  bool Work() {
    if (!Announce() || !PrepareCheckout() || !PrepareBriefing()) return false;
    return attempts_.emplace(run_, checkout_, briefing_, agent_, conversation_, skills_, spending_).RunAll();
  }

  bool Announce() const {
    const TaskRow& task = run_.Task;
    run_.Worker.Log.Info("=== Starting task ===",
                         {{"task", task.TaskKey},
                          {"title", task.Title},
                          {"repo", run_.Repo.Name},
                          {"model", agent_.Model},
                          {"max_turns", run_.MaxTurns ? std::to_string(*run_.MaxTurns) : "unlimited"},
                          {"continuation", task.IsContinuation}});
    run_.Log.Banner(fmt::format("Task {} started at {}", task.TaskKey, NowISO(run_.Ctx.Now())));
    run_.SetStatus(kStatusRunning);
    if (run_.Ctx.Done()) return false;
    run_.Emit("status_change", {{"status", kStatusRunning}});
    run_.Worker.Notify.TaskStart(run_.Ctx, {.TaskKey = task.TaskKey,
                                            .Title = task.Title,
                                            .RepoName = run_.Repo.Name,
                                            .Mode = task.Mode,
                                            .Vendor = run_.Vendor(),
                                            .Model = agent_.Model});
    return true;
  }

  bool PrepareCheckout() {
    // What the briefing reads of the database and needs nothing of the worktree is read while it is set up.
    ahead_.emplace(run_);
    // The map and the reality gate read only the worktree's files and history, so for a new worktree they
    // start as soon as it is there, unless the pinned inputs are to be written into it first.
    const Status prepared = checkout_.Prepare([this](const gitops::Checkout& added) {
      if (run_.Task.IsContinuation || path::IsWithin(added.Path, ResultFolder(run_.Task.TaskKey))) return;
      early_.emplace(run_, added.Path, added.Branch);
    });
    if (prepared) return true;
    run_.Worker.Log.Error("Task workspace setup failed",
                          {{"task", run_.Task.TaskKey}, {"err", prepared.error()}});
    FailCrash(run_, checkout_, prepared.error().Message());
    return false;
  }

  bool PrepareBriefing() {
    Preparation preparation{run_, checkout_, skills_, briefing_, early_, *ahead_};
    if (!preparation.ResolveReach()) return false;
    conversation_.ResumeEarlierSession();
    if (!preparation.CollectEvidence()) return false;
    // The plan gate's agent and the skill kit write into the checkout, so what it held is noted by then.
    checkout_.AwaitStore();
    if (!preparation.RunPlanGate(agent_)) return false;
    // A new worktree's files have settled by now, so the reading of its configuration for the agent's call
    // is kept. It is made while the prompt is prepared.
    checkout_.ReadConfigurationAhead();
    return preparation.PreparePromptBlocks();
  }

  void Finish(bool success) {
    // Evidence that the run never came to read is let go before the worktree may be; reads made ahead that it
    // never came to take are stopped too.
    early_.reset();
    ahead_.reset();
    skills_.Kit().Cleanup();
    conversation_.RestoreUndelivered(CleanupContext(run_.Ctx));
    skills::FinalizeSkillUses(run_.Ctx, &run_.Worker.Pool, run_.Task.ID, spending_.Tokens().Total(),
                              spending_.Cost().ToDouble());
    checkout_.Settle(success);
    HarvestArtifacts();
    // A cancel ends the attempt with exit -1 and success=false, which alone would read as a failure.
    const bool cancelled = !success && run_.Stopped() && CancelledByOperator(run_.Ctx);
    run_.Log.Banner(fmt::format("Task {} finished at {} (success={}{})", run_.Task.TaskKey,
                                NowISO(run_.Ctx.Now()), success,
                                cancelled ? ", cancelled by the operator" : ""));
    // A worktree given back beside what followed the task's status is waited for here, after the harvest.
    checkout_.Release(success, attempts_ && attempts_->ReviewHolds());
    DeferWorkflowGate(run_.Worker, run_.Task.ID, success);
  }

  void HarvestArtifacts() const {
    ArtifactHarvest harvest{.TaskID = run_.Task.ID,
                            .RepoID = run_.Repo.ID,
                            .TaskKey = run_.Task.TaskKey,
                            .Vendor = agent_.Backend->Vendor(),
                            .Model = agent_.Model,
                            .Deliverables = briefing_.DeliverablesDir};
    if (!briefing_.ApprovedPlan.empty()) {
      harvest.Files.push_back({.LogicalPath = "PLAN.md",
                               .Kind = "plan",
                               .Title = "Approved plan",
                               .Data = briefing_.ApprovedPlan});
    }
    run_.Seam.Artifacts->HarvestArtifacts(CleanupContext(run_.Ctx), run_.Worker, harvest);
  }

  const CodingRun& run_;
  AgentState agent_;
  TaskCheckout checkout_{run_};
  Conversation conversation_{run_, agent_};
  RunSkills skills_{run_, agent_};
  Spending spending_{run_, agent_};
  Briefing briefing_;
  std::optional<EarlyEvidence> early_;
  // The briefing's reads that need nothing of the worktree, made while it is set up.
  std::optional<ReadAhead> ahead_;
  std::optional<Attempts> attempts_;
};

}  // namespace

bool Execute(const CodingRun& run, std::string_view billing_mode) {
  return Pipeline(run, billing_mode).Execute();
}

}  // namespace qv::runner::coding
