#include "runner/coding/attempts.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "base/time.h"
#include "gitops/names.h"
#include "os/crash.h"
#include "runner/coding/delivery.h"
#include "runner/coding/invocation.h"
#include "runner/coding/outcome.h"
#include "runner/core/approval_gate.h"
#include "runner/core/status.h"
#include "runner/invoke/run_agent.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

// A repository that allows no attempt ends the run before any run row could hold the reason.
void ExplainNoAttempt(const CodingRun& run, AgentState& agent) {
  agent.ErrorContext =
      fmt::format("the repository {} allows no attempt: its max_retries is {}; set it to 1 or more",
                  Quoted(run.Repo.Name), run.Repo.MaxRetries);
  run.Log.Print("\nFAILED: {}\n", agent.ErrorContext);
  run.Emit("error", {{"error", agent.ErrorContext}});
}

}  // namespace

Attempts::Attempts(const CodingRun& run, TaskCheckout& checkout, const Briefing& briefing, AgentState& agent,
                   Conversation& conversation, RunSkills& skills, Spending& spending)
    : run_(run),
      checkout_(checkout),
      briefing_(briefing),
      agent_(agent),
      conversation_(conversation),
      skills_(skills),
      spending_(spending),
      rotation_(run.Ctx, run.Worker, RotationNeeds()) {}

RotationSetup Attempts::RotationNeeds() {
  return {
      .Task = run_.Task,
      .Repo = run_.Repo,
      .Agent = agent_,
      .Log = run_.Log,
      .WorktreePath = checkout_.Path(),
      .BaseRev = checkout_.BaseRev(),
      .Skills = &skills_.Kit(),
      .BudgetAllowsSwitch = [this] { return spending_.BudgetAllowsAttempt({.Number = 1, .IsBackup = true}); },
      .RecordProviderSignal = std::bind_front(&Ledger::RecordProviderSignal, &ledger_)};
}

bool Attempts::RunAll() {
  const bool started = rotation_.StartAtFirstHealthyStep(run_.Ctx);
  const bool success = started && rotation_.RunSteps(run_.Ctx, std::bind_front(&Attempts::RunAttempt, this));
  if (suspended_) return false;
  if (!success && (!started || rotation_.AllCooling())) {
    const Parking parking = rotation_.ParkForQuota(run_.Ctx);
    if (parking == Parking::kParked) return false;
    if (parking == Parking::kCancelled) StopAsCancelled(run_.Ctx);
  }

  spending_.ReportTokenTotal();
  if (success) return true;
  if (run_.Repo.MaxRetries < 1) ExplainNoAttempt(run_, agent_);
  ledger_.MarkFinal();
  RecordFailure(run_, checkout_,
                {.Spent = spending_,
                 .Attempts = ledger_.Opened(),
                 .ErrorContext = agent_.ErrorContext,
                 .Classified = diagnosis_.Last(),
                 .ChangedFiles = checks_.ChangedFiles(),
                 .OperatorNotified = checks_.OperatorNotified()});
  return false;
}

AttemptOutcome Attempts::RunAttempt(int64_t number, bool is_backup) {
  if (run_.Stopped()) return AttemptOutcome::kStop;
  Attempt attempt{.Number = number, .IsBackup = is_backup};
  // The same number again on the same model is a retry of it, which the log tells apart.
  if (number == last_.Number && is_backup == last_.IsBackup && rotation_.StepIndex() == last_step_) {
    attempt.Retry = last_.Retry + 1;
  }
  last_ = attempt;
  last_step_ = rotation_.StepIndex();
  conversation_.MaybeAutoCompact(attempt);
  if (!spending_.BudgetAllowsAttempt(attempt)) return AttemptOutcome::kStop;
  if (const Status started = Start(attempt); !started) {
    run_.Worker.Log.Error(started.error().Message(), {{"task", run_.Task.TaskKey}});
    agent_.ErrorContext = started.error().Message();
    return AttemptOutcome::kStop;
  }

  Result<std::string> prompt = conversation_.NextPrompt(attempt, briefing_, checkout_, rotation_.Handover());
  if (!prompt) {
    ledger_.Fail(attempt.RunID, vault::Excerpt(prompt.error().Message(), Ledger::kMaxErrorLog));
    return AttemptOutcome::kFailed;
  }
  RunAuthor(attempt, std::move(*prompt));

  if (const Objection stopped = checks_.CheckStopped(attempt)) return *stopped;
  if (const std::optional<OpenGate> gate = CheckOpenGate(run_.Ctx, run_.Worker, run_.Task.ID)) {
    SuspendForGate(run_.Ctx, run_.Worker, run_.Task.ID, attempt.RunID, *gate, run_.Log);
    suspended_ = true;
    return AttemptOutcome::kStop;
  }
  // The look waits out an outage, and may have outlasted the run.
  if (run_.Ctx.Done()) return *checks_.CheckStopped(attempt);
  return attempt.Result.ExitCode == 0 ? Complete(attempt) : recovery_.HandleAgentFailure(attempt);
}

Status Attempts::Start(Attempt& attempt) {
  const int64_t limit = run_.Repo.MaxRetries;
  json::Object progress{{"attempt", attempt.Number}, {"max_retries", limit}};
  if (attempt.IsBackup) {
    run_.Worker.Log.Info("--- Backup attempt ---",
                         {{"attempt", attempt.Number}, {"max", limit}, {"model", agent_.Model}});
    progress.Set("backup_model", true);
  } else {
    run_.Worker.Log.Info("--- Attempt ---", {{"attempt", attempt.Number}, {"max", limit}});
  }

  if (agent_.SessionID.empty() && agent_.Backend->SupportsPresetSessionID()) {
    attempt.NewSessionID = crypto::NewUuid();
  }
  attempt.RunID = TRY(ledger_.Open(attempt, Or(agent_.SessionID, attempt.NewSessionID)));
  rotation_.RecordRunStep(run_.Ctx, attempt.RunID);
  run_.Emit("progress", std::move(progress), attempt.RunID);
  return {};
}

void Attempts::RunAuthor(Attempt& attempt, std::string prompt) {
  AgentInvocation invocation = AuthorInvocation(run_, checkout_, briefing_, agent_, attempt.RunID);
  invocation.RotationManaged = true;
  invocation.Prompt = std::move(prompt);
  invocation.NewSessionID = attempt.NewSessionID;
  if (!briefing_.ResultDir.empty() && !path::Equal(briefing_.ResultDir, checkout_.Path())) {
    invocation.AddDirs.push_back(briefing_.ResultDir);
  }
  invocation.Images = run_.Task.Images;
  invocation.Files = run_.Task.Files;
  invocation.OnUndelivered = std::bind_front(&Conversation::KeepUndelivered, &conversation_);
  briefing_.ExtendLocks(run_);
  // The call finds the reading made ahead kept, rather than making its own beside it.
  checkout_.AwaitConfiguration();

  const Instant start = run_.Ctx.Steady();
  attempt.Result = RunAgent(run_.Ctx, run_.Worker, std::move(invocation));
  attempt.DurationMS = Millis(run_.Ctx.Since(start));
  attempt.Cost = spending_.AccountAttempt(attempt);

  const AgentRun measured{agent_.Backend->Vendor(), agent_.Model, agent_.Billing, attempt.DurationMS};
  NoteMetricFacts(
      ledger_.Metrics(), attempt.RunID,
      AttemptMetricFacts(run_.Ctx, measured, attempt.Result, rotation_.StepIndex(), attempt.Cost.ToDouble()));
  skills_.NoteAutoUses(attempt.RunID, attempt.Result,
                       FirstNonEmpty(attempt.Result.SessionID, attempt.NewSessionID, agent_.SessionID));
}

AttemptOutcome Attempts::Complete(const Attempt& attempt) {
  agent_.SessionID = attempt.Result.SessionID;
  run_.Worker.Log.Info("Agent completed", {{"turns", attempt.Result.NumTurns},
                                           {"cost", Decimal::FromDouble(attempt.Result.CostUSD)},
                                           {"billing", agent_.Billing},
                                           {"duration_ms", attempt.DurationMS}});
  DefaultBranchFetch fetch;
  if (const Objection objection = Examine(attempt, fetch)) {
    // No delivery takes the fetch now, but a crash in it is the run's crash all the same.
    fetch.Outcome();
    return *objection;
  }

  // A delivery onto the default branch leaves the worktree and the task branch as they are once the branch
  // is final, so the metrics read the one and the patches the other meanwhile. The patches are still made
  // after the task's status, as without a push.
  std::optional<modelevals::EvalFacts> worktree;
  std::shared_ptr<const PatchReading> patches;
  const Context patch_ctx = run_.Ctx.Detached();
  const auto while_pushing = [&] {
    Beside([&] { worktree = ledger_.WorktreeEvidence(); },
           [&] { patches = ReadPatchesAhead(patch_ctx, run_, checkout_); });
  };
  const Shipment shipment{
      .Run = run_,
      .Checkout = checkout_,
      .Review = review_.Verdict(),
      .PRBody = PRBody(run_, attempt, ModelsUsed(), review_.Verdict()),
      .Aids = {.Fetched = fetch.Outcome(), .Read = fetch.TakeRead(), .WhilePushing = while_pushing}};
  const Result<std::string> pr_url = Deliver(shipment);
  if (!pr_url) return FailDelivery(attempt, pr_url.error());

  ledger_.Succeed(attempt.RunID, *pr_url, shipment.PRBody);
  bool metrics_recorded = false;
  const auto record_metrics = [&] {
    if (!std::exchange(metrics_recorded, true)) ledger_.RecordSucceeded(attempt.RunID, std::move(worktree));
  };
  // The row is closed, so its metrics are recorded by whatever road this is left: a task taken away before
  // its status gives nothing back, and what throws on the way loses nothing of them. What goes wrong in them
  // then is theirs alone.
  const ScopeExit recorded_anyway([&] {
    if (metrics_recorded) return;
    if (const std::optional<os::Crash> crash = os::CatchCrash([&] { record_metrics(); })) {
      run_.Worker.Log.Error("Unhandled error in the run's metrics",
                            {{"task", run_.Task.TaskKey}, {"recover", crash->What}, {"stack", crash->Stack}});
    }
  });
  // Work squashed onto the default branch is on the remote, and what follows the task's status reads
  // nothing of its worktree, nor does the end of the run until it gives the worktree back: the skills
  // installed there are taken out, and the worktree removed meanwhile. The metrics, where what they read of
  // the worktree was read while the work was pushed, are recorded then too.
  std::function<void()> give_back;
  if (!run_.IsLocal() && run_.FlowIs(gitops::kFlowCommit) && !checkout_.ShipPolicy().Hold &&
      !review_.Holds()) {
    if (!worktree) record_metrics();
    give_back = [&] {
      skills_.Kit().Cleanup();
      checkout_.ReleaseBeside();
      record_metrics();
    };
  } else {
    record_metrics();
  }
  const bool recorded = RecordSuccess(run_, checkout_,
                                      {.Winner = attempt,
                                       .Agent = agent_,
                                       .PRURL = *pr_url,
                                       .Review = review_.Verdict(),
                                       .ChangedFiles = checks_.ChangedFiles(),
                                       .RealityScore = briefing_.Reality.Signal["score"],
                                       .Patches = std::move(patches),
                                       .GiveBackWorktree = std::move(give_back)});
  return recorded ? AttemptOutcome::kSucceeded : AttemptOutcome::kStop;
}

Objection Attempts::Examine(const Attempt& attempt, DefaultBranchFetch& fetch) {
  // Checks that run nothing of the repository's and no reviewer end within moments, so the fetch can run
  // beside all of them; otherwise it waits for the preflight, so as not to deliver onto an old default
  // branch.
  const bool quick = !checks_.RunsCommands() && !review_.Runs();
  if (quick) fetch.Start(run_, checkout_, std::nullopt);
  if (const Objection objection = checks_.Commit(attempt)) return objection;
  // Nothing changes the committed work before the quality check, so what it runs on is read while the run's
  // rows are written. Nor do quick checks change it, so the preflight reads it meanwhile too, and so does the
  // delivery, which writes and pushes nothing before the verdicts.
  checks_.StartSnapshot(attempt);
  if (quick) {
    checks_.StartPreflight(attempt);
    fetch.ReadAhead(run_, checkout_);
  }
  ledger_.MarkVerifying(attempt, agent_.SessionID);
  if (!attempt.IsBackup) {
    run_.Emit("cost_update",
              {{"cost_usd", attempt.Cost.ToDouble()},
               {"turns", attempt.Result.NumTurns},
               {"duration_ms", attempt.DurationMS}},
              attempt.RunID);
  }
  if (const Objection objection = checks_.Verify(attempt)) return objection;
  if (const Objection objection = review_.Review(attempt)) return objection;
  if (!quick) fetch.Start(run_, checkout_, review_.Verdict());
  if (const Objection objection = checks_.RunPreflight(attempt)) return objection;
  // Each check has looked whether the run was stopped while it ran.
  return checks_.CheckMerge(attempt);
}

AttemptOutcome Attempts::FailDelivery(const Attempt& attempt, const Error& error) {
  if (const Objection stopped = checks_.CheckStopped(attempt)) return *stopped;
  agent_.ErrorContext = error.Message();
  run_.Worker.Log.Error("Git flow failed after verification",
                        {{"task", run_.Task.TaskKey}, {"flow", run_.Task.GitFlow}, {"err", error}});
  run_.Log.Print("\n[git] DELIVERY FAILED (git_flow={}) — {}; task marked failed\n", run_.Task.GitFlow,
                 error);
  ledger_.Fail(attempt.RunID, "git flow failed: " + vault::Excerpt(error.Message(), Ledger::kMaxErrorLog));
  return AttemptOutcome::kStop;
}

std::vector<std::string> Attempts::ModelsUsed() const {
  std::vector<std::string> models;
  for (const HandoverStep& left : rotation_.History()) models.push_back(left.Step.Model);
  models.push_back(agent_.Model);
  return models;
}

}  // namespace qv::runner::coding
