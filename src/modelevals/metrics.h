#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backends/billing/prices.h"
#include "backends/vendors/result.h"
#include "base/clock.h"
#include "base/collections.h"
#include "modelevals/eval.h"

// The facts of one agent run, and the row of `run_metrics` that follows from them.
namespace qv::modelevals {

inline constexpr int kCollectorVersion = 1;

// Gathered piece by piece from the stored run, its events and what the runner saw; see Overlay.
struct AttemptFacts {
  int64_t TaskID = 0;
  int64_t RunID = 0;
  int64_t Attempt = 0;
  std::optional<int64_t> StepIndex;  // In the task's rotation profile.
  std::string Vendor;
  std::string RequestedModel;  // May be an alias.
  std::string ReportedModel;
  std::string Billing;
  std::string TaskType;
  std::string WorkKind;
  std::string RunStatus;
  bool Cancelled = false;
  bool AgentFailed = false;  // The program's exit code was not 0.
  std::string Subtype;
  std::string ErrorText;
  std::string FailureClass;
  std::string ProviderSignal;  // The class of failure for which the model was rotated or parked.
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  int64_t WallMS = 0;
  int64_t Turns = 0;
  vendors::TokenUsage Usage;
  double RawCostUSD = 0;                 // As the program reported it.
  std::optional<double> ChargedCostUSD;  // As booked against the task.
  std::optional<int64_t> FilesChanged;   // As the preflight counted them.
  std::optional<int64_t> PreflightViolations;
  std::optional<StringMap<std::string>> Verify;
  std::optional<EvalFacts> Evidence;  // Without it the attempt is measured but not evaluated.
  bool Backfilled = false;
};

// Its texts fit their columns.
struct MetricRow {
  int64_t ID = 0;  // 0 until it is stored.
  int64_t TaskID = 0;
  int64_t RunID = 0;
  int64_t Attempt = 0;
  std::optional<int64_t> StepIndex;
  std::string Vendor;
  std::string RequestedModel;
  std::string ResolvedModel;
  std::string ModelSource;  // "reported", "requested", "resolved" or "unresolved".
  std::string Billing;
  std::string TaskType;
  std::string WorkKind;
  RunOutcome Outcome = RunOutcome::kFailed;
  std::string FailureClass;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  int64_t WallMS = 0;
  int64_t Turns = 0;
  vendors::TokenUsage Usage;
  std::optional<double> ChargedCostUSD;
  std::optional<double> NotionalCostUSD;  // At list price.
  std::optional<int64_t> FilesChanged;
  std::optional<int64_t> LinesAdded;
  std::optional<int64_t> LinesDeleted;
  std::optional<int64_t> ToolCalls;
  std::optional<int64_t> ToolErrors;
  std::string VerifyBuild;  // These three are empty when no quality check ran.
  std::string VerifyTest;
  std::string VerifyLint;
  int CollectorVersion = kCollectorVersion;
  bool Backfilled = false;
};

// `base` with the fields that `overlay` has set, and with both sides' evidence. No flag is cleared, and the
// ids, attempt, task type, work kind, status, times and Backfilled are always those of `base`.
AttemptFacts Overlay(AttemptFacts base, AttemptFacts overlay);

MetricRow BuildMetrics(const AttemptFacts& facts, const billing::Prices& prices);

// What the evaluations read: the attempt's evidence, if any, completed from its other facts.
EvalFacts EvalInput(AttemptFacts facts, RunOutcome outcome);

// Whether the run failed through its provider or the machine, and so says nothing about the model.
bool IsProviderFault(const AttemptFacts& facts);

}  // namespace qv::modelevals
