#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "modelevals/metrics.h"
#include "modelevals/store.h"
#include "runner/core/review_records.h"
#include "runner/core/runner.h"

// Hands the facts of attempts and review rounds to the evaluation store. Nothing here can fail a run: a
// failure is logged at DEBUG, and the writes go on when the run's context has ended.
namespace qv::runner {

// What a coding run has gathered and not yet recorded. Only the run's own thread touches it.
struct RunMetrics {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::map<int64_t, modelevals::AttemptFacts> Facts;          // By run id.
  std::vector<modelevals::ReviewerRound> ReviewPending;       // One for each call since the last round ended.
  std::map<int64_t, modelevals::ReviewerRound> ReviewRounds;  // By round, the calls summed.
};

// A run of the agent program that has ended.
struct AgentRun {
  std::string_view Vendor;
  std::string_view Model;  // As asked for.
  std::string_view Billing;
  int64_t WallMS = 0;
};

// The facts of a coding attempt that ends now, with its final message and its tool calls.
modelevals::AttemptFacts AttemptMetricFacts(const Context& ctx, const AgentRun& run,
                                            const vendors::AgentResult& result, int64_t step_index,
                                            double charged_usd);

// Lays `facts` over those held for the attempt. Run id 0 is ignored.
//
//   NoteMetricFacts(metrics, run_id, {.ProviderSignal = "transient"});
//   NoteMetricFacts(metrics, run_id, {.Evidence = modelevals::EvalFacts{.PRBody = body}});
void NoteMetricFacts(RunMetrics& metrics, int64_t run_id, modelevals::AttemptFacts facts);

// Replaces the output of the attempt's quality checks, also by an empty one.
void NoteVerifyOutput(RunMetrics& metrics, int64_t run_id, std::string_view output);

// What RecordMetrics reads of a worktree: its diff against `base` and a test of which paths exist.
modelevals::EvalFacts WorktreeEvidence(const Context& ctx, std::string_view worktree, std::string_view base);

struct ClosedAttempt {
  int64_t RunID = 0;
  bool Succeeded = false;  // Then an ended context does not count as a cancellation.
  std::string_view WorktreePath;
  // What the diff starts from: the revision at which a local checkout stood, if that was recorded, else the
  // default branch.
  std::string_view Base;
  // The worktree's evidence, when the caller gathered it already at a time after which nothing changed the
  // worktree. It is then not read again.
  std::optional<modelevals::EvalFacts> Gathered;
};

// Records an attempt with the evidence of its worktree. Call it once its row of `task_runs` is closed.
void RecordMetrics(const Context& ctx, const Runner& runner, RunMetrics& metrics,
                   const ClosedAttempt& attempt);

// Call it when the task ends.
void MarkFinalMetrics(const Context& ctx, const Runner& runner, const RunMetrics& metrics);

// Notes a reviewer's call that began at `start` and ends now.
void NoteReviewerCall(const Context& ctx, RunMetrics& metrics, const ReviewModel& model,
                      const vendors::AgentResult& result, Time start);

// Counts the calls noted so far to `round`, if that is above 0.
void FlushReviewerCalls(RunMetrics& metrics, int64_t round);

// Flushes into `last_round`, then records every round once.
void RecordReviewerRounds(const Context& ctx, const Runner& runner, RunMetrics& metrics, int64_t last_round,
                          std::string_view billing);

struct LightRunMetrics {
  int64_t TaskID = 0;
  int64_t RunID = 0;
  AgentRun Run;
  const vendors::AgentResult* Result = nullptr;   // Null when the agent gave none.
  std::optional<modelevals::EvalFacts> Evidence;  // See LightResultEvidence and ToolStreamFacts.
};

// Records the one attempt of a light run, whose row is closed, and marks it final.
void RecordLightRunMetrics(const Context& ctx, const Runner& runner, LightRunMetrics light);

}  // namespace qv::runner
