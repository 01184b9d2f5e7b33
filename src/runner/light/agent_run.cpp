/*
 * Takes a light task through one agent run: it opens a run row, lets the agent work between two
 * checks of the checkout, and settles the outcome in the row, the result file, the metrics and the
 * task itself. The facts of the run are gathered in one EndedRun, which the later steps only read.
 * Settle depends on its order, since evidence must be measured before the runner writes to the
 * result folder, and a stop or an open gate must be noticed before the row is closed.
 * AnswerWithoutAgent is the short path for a ready answer and ends in the same Succeed.
 */
#include "runner/light/agent_run.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/registry.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "runner/core/approval_gate.h"
#include "runner/invoke/run_agent.h"
#include "runner/light/checkout_guard.h"
#include "runner/light/ending.h"
#include "runner/light/result_file.h"
#include "runner/light/run_row.h"
#include "runner/metrics/evidence.h"
#include "runner/metrics/metrics.h"
#include "vault/redactor.h"

namespace qv::runner::light {
namespace {

constexpr size_t kMaxFailureText = 400;

// A run that has come to its end.
struct EndedRun {
  int64_t ID = 0;
  std::string Billing;
  // Kept as the agent gave it, so text taken from here must be redacted before it is shown.
  vendors::AgentResult Agent;
  std::string Text;     // The answer, redacted.
  std::string Session;  // The one that the agent named, else the one it was given.
  Time Start{};
  Duration Took{};
  Decimal Cost;  // As charged.

  bool Succeeded() const { return Agent.ExitCode == 0; }
};

const vendors::Backend& BackendOf(const Task& task) { return vendors::Get(task.Row.AgentVendor); }

// On failure the task has already been failed through FailPreparation, so a caller that gets
// nullopt only has to return.
std::optional<int64_t> BeginRun(const Task& task, std::string_view session) {
  const Result<int64_t> run_id = OpenRunRow(task, session);
  if (run_id) return *run_id;
  task.Worker.Log.Error("could not insert task_run", {{"task", task.Row.TaskKey}, {"err", run_id.error()}});
  FailPreparation(task, "run", run_id.error().Wrap("could not record the run"));
  return std::nullopt;
}

// For an RPC-driven backend an error is part of the answer: "429" and "half done" become "429", a
// blank line, and "half done". For the others the error is left out, and the raw output steps in
// when there is no result.
std::string AnswerOf(const vendors::Backend& backend, const vendors::AgentResult& result) {
  if (!backend.DrivenOverRPC()) return FirstNonEmpty(result.Result, result.RawOutput);
  if (result.Error.empty() || result.Result.empty()) return FirstNonEmpty(result.Error, result.Result);
  return result.Error + "\n\n" + result.Result;
}

EndedRun Invoke(const Task& task, AgentInvocation invocation) {
  task.Worker.Log.Info(
      "=== Starting light task ===",
      {{"type", task.Kind}, {"task", task.Row.TaskKey}, {"model", Or(task.Row.ClaudeModel, "(default)")}});
  const vendors::Backend& backend = *invocation.Backend;
  // These fields are copied now because the invocation is moved into RunAgent below. `backend`
  // stays valid, since it refers to the object that the invocation merely points to.
  EndedRun run{.ID = invocation.RunID,
               .Billing = invocation.ClaudeMode,
               .Session = Or(invocation.SessionID, invocation.NewSessionID),
               .Start = task.Ctx.Now()};
  // The length is measured on the steady clock, so a change of the wall clock during the run does
  // not distort it.
  const Instant started = task.Ctx.Steady();
  run.Agent = RunAgent(task.Ctx, task.Worker, std::move(invocation));
  run.Took = task.Ctx.Since(started);
  run.Text = vault::Redact(AnswerOf(backend, run.Agent)).Text;
  run.Session = Or(run.Agent.SessionID, run.Session);
  // A run billed as kModeMax keeps a cost of zero, whatever amount the agent reports.
  if (run.Billing != vendors::kModeMax) run.Cost = Decimal::FromDouble(run.Agent.CostUSD);
  return run;
}

// What a failed run said of its failure, on standard error or in its result, when its answer does not hold
// it.
std::string FailureOf(const EndedRun& run) {
  if (run.Succeeded() || run.Agent.Error.empty()) return {};
  const std::string error = vault::Redact(run.Agent.Error).Text;
  // Both sides are redacted by now. A raw error that holds a secret would not be found in the
  // redacted answer and would be shown twice.
  return run.Text.contains(error) ? std::string() : error;
}

void LogAnswer(const Task& task, const EndedRun& run) {
  task.Log.Print("\n{0}\n{1} run — exit={2} turns={3} duration={4:.0f}s\n{0}\n", Repeat("─", 60), task.Kind,
                 run.Agent.ExitCode, run.Agent.NumTurns, Seconds(run.Took));
  if (const std::string failure = FailureOf(run); !failure.empty()) task.Log.Print("ERROR:\n{}\n", failure);
  if (!run.Text.empty()) task.Log.Print("RESULT:\n{}\n", run.Text);
}

// The failure's words, which the task's `error` shows.
std::string FailureContext(const Task& task, const EndedRun& run) {
  // When there is no separate failure the joined text starts with a newline, which Trim removes.
  // Only the end of what remains is kept.
  const std::string said = Join(std::vector<std::string>{FailureOf(run), run.Text}, "\n");
  return fmt::format("{} run exited {}\n{}", task.Kind, run.Agent.ExitCode,
                     Tail(Trim(said), kMaxFailureText));
}

RunRecord RecordOf(const EndedRun& run, std::string_view session, std::string_view error_log = {}) {
  return {.DurationMS = Millis(run.Took),
          .Turns = run.Agent.NumTurns,
          .Cost = run.Succeeded() ? std::optional(run.Cost) : std::nullopt,
          .Output = run.Text,
          .SessionID = session,
          .ErrorLog = error_log};
}

// Call it before the runner adds anything to the result folder.
LightRunMetrics Measure(const Task& task, const EndedRun& run, const ResultFile& result_file) {
  modelevals::EvalFacts evidence = LightResultEvidence(task.ResultDir, run.Text);
  // A stale result file is not this run's work, so it must not count as evidence for it.
  if (result_file.Stale()) evidence.ResultMD.reset();
  evidence.Tools = ToolStreamFacts(task.Row.AgentVendor, run.Agent, run.Start);
  return {.TaskID = task.Row.ID,
          .RunID = run.ID,
          .Run = {.Vendor = BackendOf(task).Vendor(),
                  .Model = task.Row.ClaudeModel,
                  .Billing = run.Billing,
                  .WallMS = Millis(run.Took)},
          .Result = &run.Agent,
          .Evidence = std::move(evidence)};
}

void Harvest(const Task& task, const EndedRun& run) {
  // Settle also harvests for a task that was stopped, so the work is given a detached context.
  task.Worker.Caps.SeamSet.OrFree().Artifacts->HarvestArtifacts(task.Ctx.Detached(), task.Worker,
                                                                {.TaskID = task.Row.ID,
                                                                 .RunID = run.ID,
                                                                 .RepoID = task.Row.RepoID,
                                                                 .TaskKey = task.Row.TaskKey,
                                                                 .Vendor = BackendOf(task).Vendor(),
                                                                 .Model = task.Row.ClaudeModel,
                                                                 .Dir = task.ResultDir,
                                                                 .FinalMessage = run.Text});
}

// Returns true once the task is suspended. The agent's session id is stored first, so that the row
// names the session the agent really used. If it named none, the row is left alone, and a failed
// update does not prevent the suspension.
bool SuspendIfGateOpen(const Task& task, const EndedRun& run) {
  const std::optional<OpenGate> gate = CheckOpenGate(task.Ctx, task.Worker, task.Row.ID);
  if (!gate) return false;
  if (!run.Agent.SessionID.empty()) {
    task.Worker.Pool
        .Exec(CleanupContext(task.Ctx), "UPDATE task_runs SET session_id=$1 WHERE id=$2", run.Agent.SessionID,
              run.ID)
        .Ignore();
  }
  SuspendForGate(task.Ctx, task.Worker, task.Row.ID, run.ID, *gate);
  return true;
}

bool Succeed(const Task& task, const Workplace& place, const EndedRun& run) {
  EmitRun(CleanupContext(task.Ctx), task.Worker, task.Row.ID, run.ID, "skill_invoked",
          {{"domain", task.Kind},
           {"task_type", task.Kind},
           {"workdir", place.Dir},
           {"turns", run.Agent.NumTurns}});
  const vendors::Backend& backend = BackendOf(task);
  return EndAsSucceeded(task, {.Turns = run.Agent.NumTurns,
                               .Cost = run.Cost,
                               .DurationMs = Millis(run.Took),
                               .RepoName = place.RepoName(),
                               .Vendor = backend.Label(),
                               .Model = task.Row.ClaudeModel,
                               .SessionID = run.Session,
                               .AgentVendor = backend.Vendor()});
}

// Returns true only for a run that succeeded and whose task could be ended as such. A stopped or
// failed run still has its metrics recorded and its artifacts harvested, while a suspended one
// leaves before either and keeps its row open.
bool Settle(const Task& task, const Workplace& place, const EndedRun& run, const ResultFile& result_file) {
  LightRunMetrics metrics = Measure(task, run, result_file);
  bool stopped = CloseIfStopped(task, run.ID, RecordOf(run, run.Session));
  if (!stopped && SuspendIfGateOpen(task, run)) return false;
  // The look waits out an outage, and may have outlasted the run.
  if (!stopped && task.Ctx.Done()) stopped = CloseIfStopped(task, run.ID, RecordOf(run, run.Session));
  const std::string failure = run.Succeeded() ? std::string() : FailureContext(task, run);
  // For a stopped run CloseIfStopped has dealt with the row, so it is not closed a second time,
  // and the answer is not written to the result file.
  if (!stopped) {
    if (run.Succeeded()) result_file.WriteUnlessFresh(run.Text);
    CloseRunRow(task, run.ID, run.Succeeded(), RecordOf(run, run.Agent.SessionID, failure));
  }
  RecordLightRunMetrics(task.Ctx, task.Worker, std::move(metrics));
  Harvest(task, run);
  if (stopped) return false;

  if (!run.Succeeded()) {
    EndAsFailed(task, {.RepoName = place.RepoName(), .ErrorContext = failure, .Cost = run.Cost});
    return false;
  }
  if (!Succeed(task, place, run)) return false;
  task.Worker.Log.Info("light task done", {{"type", task.Kind},
                                           {"task", task.Row.TaskKey},
                                           {"turns", run.Agent.NumTurns},
                                           {"duration_ms", Millis(run.Took)}});
  return true;
}

}  // namespace

// Returns what Settle decides, or false if the agent was never started. The row is opened before
// the start, because the invocation has to carry its id.
bool RunAgentOnce(const Task& task, const Workplace& place, SkillSet& skill_set, AgentInvocation invocation,
                  std::string_view messages) {
  if (invocation.SessionID.empty() && invocation.Backend->SupportsPresetSessionID()) {
    invocation.NewSessionID = crypto::NewUuid();
  }
  const std::optional<int64_t> run_id = BeginRun(task, Or(invocation.SessionID, invocation.NewSessionID));
  if (run_id) UpdateTaskStatus(task.Ctx, task.Worker, task.Row.ID, kStatusRunning);
  // The stop is checked after the status was set and before the agent is started, so a task
  // stopped by then costs no run. Messages meant for the agent are handed back as undelivered.
  if (!run_id || CloseIfStopped(task, *run_id)) {
    if (!messages.empty()) invocation.OnUndelivered(messages);
    return false;
  }

  invocation.RunID = *run_id;
  // Both objects are made before the agent starts, so that they can tell its changes from what was
  // there already.
  const ResultFile result_file(task);
  CheckoutGuard checkout = CheckoutGuard::Before(task, place);
  const EndedRun run = Invoke(task, std::move(invocation));
  checkout.After(task);
  skill_set.NoteSpent(run.Agent.Usage.Total(), run.Cost.ToDouble());
  skill_set.NoteLoaded(run.ID, run.Agent.RawOutput, run.Session);
  LogAnswer(task, run);
  return Settle(task, place, run, result_file);
}

bool AnswerWithoutAgent(const Task& task, const Workplace& place, std::string_view answer) {
  const std::optional<int64_t> run_id = BeginRun(task, "");
  if (!run_id || CloseIfStopped(task, *run_id)) return false;

  // The agent's part, the session and the cost keep their defaults, since no program ran.
  const EndedRun run{.ID = *run_id, .Text = vault::Redact(answer).Text};
  LogAnswer(task, run);
  // An idle round of a watch leaves the answer of an earlier round in place.
  ResultFile(task).WriteIfAbsent(run.Text);
  CloseRunRow(task, run.ID, /*succeeded=*/true, RecordOf(run, ""));
  Harvest(task, run);
  return Succeed(task, place, run);
}

}  // namespace qv::runner::light
