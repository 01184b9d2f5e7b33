/*
 * Collects what is known of coding attempts and reviewer calls in a RunMetrics, and later writes
 * it to the evaluation store. Facts of an attempt are laid over each other under its run id until
 * RecordMetrics adds the worktree's evidence and stores them. Reviewer calls wait in a pending
 * list, are summed into a round by a flush, and are stored at the end of the run. The writes use a
 * cleanup context, so they still go out after the run was cancelled, and a store error ends as a
 * warning in the log.
 */
#include "runner/metrics/metrics.h"

#include <utility>

#include "base/collections.h"
#include "base/saturating.h"
#include "base/time.h"
#include "runner/core/failure_text.h"
#include "runner/core/status.h"
#include "runner/metrics/evidence.h"

namespace qv::runner {
namespace {

using modelevals::AttemptFacts;
using modelevals::EvalFacts;
using modelevals::ReviewerRound;
using modelevals::Store;

// The transcript's clock is the agent program's, and its first lines may be dated a little early.
constexpr Duration kTranscriptSlack = 5s;

AttemptFacts FactsOf(const AgentRun& run, const vendors::AgentResult* result) {
  AttemptFacts facts{.Vendor = std::string(run.Vendor),
                     .RequestedModel = std::string(run.Model),
                     .Billing = std::string(run.Billing),
                     .WallMS = run.WallMS};
  // Without a result only the run's own four facts are known, and the others keep their defaults.
  if (result == nullptr) return facts;
  facts.ReportedModel = result->Model;
  facts.AgentFailed = result->ExitCode != 0;
  facts.Subtype = result->Subtype;
  facts.Turns = result->NumTurns;
  facts.Usage = result->Usage;
  facts.RawCostUSD = result->CostUSD;
  if (facts.AgentFailed) facts.ErrorText = CliFailureText(*result);
  return facts;
}

// The caller passes the log attribute, since a coding run names its task by key and a light run by
// id.
void MarkFinal(const Context& ctx, const Runner& runner, int64_t task_id, const logging::Attr& task) {
  if (const Status marked = Store{&runner.Pool}.MarkFinal(CleanupContext(ctx), task_id); !marked) {
    runner.Log.Warn("model metrics: could not mark the final attempt", {task, {"err", marked.error()}});
  }
}

// The round up to and including `call`.
ReviewerRound Extend(const ReviewerRound& round, ReviewerRound call) {
  // The sum keeps the first call's start and the last call's finish, vendor and model. Wall time
  // adds up the calls alone: two calls of 2 s with 1 s between them give 4,000 ms, though start
  // and finish lie 5 s apart.
  call.StartedAt = round.StartedAt;
  call.WallMS += round.WallMS;
  call.Turns = vendors::TurnCount(SaturatingAdd(call.Turns, round.Turns));
  call.Usage += round.Usage;
  call.CostUSD = vendors::CostUSD(call.CostUSD + round.CostUSD);
  // A round counts as failed only if each of its calls failed, so one success is enough.
  call.Failed = call.Failed && round.Failed;
  return call;
}

void RecordRound(const Context& ctx, const Runner& runner, std::string_view task_key, ReviewerRound round) {
  const Store store{&runner.Pool};
  const auto complain = [&](std::string_view message, const Error& error) {
    runner.Log.Warn(message, {{"task", task_key}, {"round", round.Round}, {"err", error}});
  };
  const auto findings = store.LoadReviewRound(ctx, round.TaskID, round.Round);
  // Without its findings the round is not stored at all.
  if (!findings) return complain("model metrics: could not read the review round", findings.error());
  round.Facts = findings->Facts;
  if (const auto recorded = store.RecordReviewer(ctx, round); !recorded) {
    complain("model metrics: could not record the reviewer round", recorded.error());
  }
}

}  // namespace

AttemptFacts AttemptMetricFacts(const Context& ctx, const AgentRun& run, const vendors::AgentResult& result,
                                int64_t step_index, double charged_usd) {
  // Counts back from now: a run of 1,500 ms gets a start 6.5 s ago. Call this as soon as the agent
  // has ended, because any delay moves the start forward by as much and uses up the slack.
  const Time start = ctx.Now() - std::chrono::milliseconds(run.WallMS) - kTranscriptSlack;
  AttemptFacts facts = FactsOf(run, &result);
  facts.StepIndex = step_index;
  // FactsOf sets this text only for a nonzero exit code; here it is taken from the result whatever
  // the code.
  facts.ErrorText = CliFailureText(result);
  facts.ChargedCostUSD = charged_usd;
  facts.Evidence =
      EvalFacts{.FinalMessage = result.Result, .Tools = ToolStreamFacts(run.Vendor, result, start)};
  return facts;
}

void NoteMetricFacts(RunMetrics& metrics, int64_t run_id, AttemptFacts facts) {
  if (run_id == 0) return;
  // Creates an empty entry on the first note. That entry is also what makes RecordMetrics read the
  // worktree.
  AttemptFacts& held = metrics.Facts[run_id];
  held = modelevals::Overlay(std::move(held), std::move(facts));
}

void NoteVerifyOutput(RunMetrics& metrics, int64_t run_id, std::string_view output) {
  if (run_id == 0) return;
  // The reference points into the map, so the output joins the evidence that is already held and
  // leaves its other fields alone.
  std::optional<EvalFacts>& evidence = metrics.Facts[run_id].Evidence;
  if (!evidence) evidence = EvalFacts{};
  evidence->VerifyOutput = output;
}

EvalFacts WorktreeEvidence(const Context& ctx, std::string_view worktree, std::string_view base) {
  // Git has a time limit of its own, so that a slow diff costs the evidence and not the row.
  return {.Diff = CollectDiff(ctx, worktree, base), .Exists = ExistsIn(worktree)};
}

void RecordMetrics(const Context& ctx, const Runner& runner, RunMetrics& metrics,
                   const ClosedAttempt& attempt) {
  if (attempt.RunID == 0) return;
  // The worktree is read only for an attempt that has noted facts. The diff runs under a cleanup
  // context, as a cancelled attempt would otherwise lose it.
  if (metrics.Facts.contains(attempt.RunID) && !attempt.WorktreePath.empty()) {
    EvalFacts worktree = attempt.Gathered
                             ? *attempt.Gathered
                             : WorktreeEvidence(CleanupContext(ctx), attempt.WorktreePath, attempt.Base);
    NoteMetricFacts(metrics, attempt.RunID, {.Evidence = std::move(worktree)});
  }

  // An attempt without notes still gets its record, from default facts.
  AttemptFacts facts = FindOr(metrics.Facts, attempt.RunID);
  // Asks the run's own context and not the cleanup one used for the writes. The flag is only ever
  // raised here, so a cancellation noted earlier stays.
  if (ctx.Done() && !attempt.Succeeded) facts.Cancelled = true;
  const auto recorded =
      Store{&runner.Pool}.RecordAuthor(CleanupContext(ctx), attempt.RunID, std::move(facts));
  if (!recorded) {
    runner.Log.Warn("model metrics: could not record the run",
                    {{"task", metrics.TaskKey}, {"run", attempt.RunID}, {"err", recorded.error()}});
  }
}

void MarkFinalMetrics(const Context& ctx, const Runner& runner, const RunMetrics& metrics) {
  MarkFinal(ctx, runner, metrics.TaskID, {"task", metrics.TaskKey});
}

void NoteReviewerCall(const Context& ctx, RunMetrics& metrics, const ReviewModel& model,
                      const vendors::AgentResult& result, Time start) {
  // One reading of the clock serves both the wall time and the finish, so the two agree.
  const Time end = ctx.Now();
  metrics.ReviewPending.push_back({.Vendor = model.Vendor,
                                   .Model = model.Model,
                                   .ReportedModel = result.Model,
                                   .WallMS = Millis(end - start),
                                   .Turns = result.NumTurns,
                                   .Usage = result.Usage,
                                   .CostUSD = result.CostUSD,
                                   .Failed = result.ExitCode != 0,
                                   .StartedAt = start,
                                   .FinishedAt = end});
}

void FlushReviewerCalls(RunMetrics& metrics, int64_t round) {
  // With no round to count to, the calls stay pending and go into the next flush that has one.
  if (round <= 0) return;
  // Emptying the list while taking it keeps a call from being counted in two rounds.
  for (const ReviewerRound& call : std::exchange(metrics.ReviewPending, {})) {
    // The first call becomes the round as it is; later ones extend it, also when they come from
    // another flush into the same round.
    const auto [entry, is_first] = metrics.ReviewRounds.try_emplace(round, call);
    if (!is_first) entry->second = Extend(entry->second, call);
  }
}

void RecordReviewerRounds(const Context& ctx, const Runner& runner, RunMetrics& metrics, int64_t last_round,
                          std::string_view billing) {
  // Must come before the loop, or calls made since the last flush would be missing from it.
  FlushReviewerCalls(metrics, last_round);
  const CancelScope cleanup = CleanupContext(ctx);
  // The rounds are taken out of `metrics`, so calling this again does not store them twice.
  for (auto& [number, round] : std::exchange(metrics.ReviewRounds, {})) {
    // The task, round number and billing are unknown when a call is noted, and are filled in here.
    round.TaskID = metrics.TaskID;
    round.Round = number;
    round.Billing = billing;
    RecordRound(cleanup, runner, metrics.TaskKey, std::move(round));
  }
}

void RecordLightRunMetrics(const Context& ctx, const Runner& runner, LightRunMetrics light) {
  if (light.RunID == 0) return;
  AttemptFacts facts = FactsOf(light.Run, light.Result);
  facts.Evidence = std::move(light.Evidence);
  // A light run carries no success flag, so an ended context counts as a cancellation in any case.
  facts.Cancelled = ctx.Done();
  const auto recorded = Store{&runner.Pool}.RecordAuthor(CleanupContext(ctx), light.RunID, std::move(facts));
  if (!recorded) {
    // Returning here keeps a run whose facts were not stored from being marked final.
    return runner.Log.Warn("model metrics: could not record the light run",
                           {{"task_id", light.TaskID}, {"run", light.RunID}, {"err", recorded.error()}});
  }
  MarkFinal(ctx, runner, light.TaskID, {"task_id", light.TaskID});
}

}  // namespace qv::runner
