#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/json.h"
#include "modelevals/diff.h"
#include "modelevals/tool_stream.h"

// A verdict, and the evidence that verdicts are drawn from.
namespace qv::modelevals {

enum class Verdict { kNotApplicable, kPass, kFail };
enum class RunOutcome { kSuccess, kFailed, kCancelled, kProviderError };

// The stored words: "na", "pass" and "fail"; "success", "failed", "cancelled" and "provider_error".
std::string_view ToJSON(Verdict verdict);
std::string_view ToJSON(RunOutcome outcome);

// One row of `run_evals`.
struct Eval {
  std::string Key;
  int Version = 1;
  modelevals::Verdict Verdict = modelevals::Verdict::kNotApplicable;
  std::optional<double> Score;  // With four decimal places.
  std::string Source = "deterministic";
  json::Object Detail;  // Why. Text from an agent or a tool gets here only through Evidence().
};

// The evidence of one attempt. What is absent was not gathered, which is not the same as empty.
struct EvalFacts {
  // The store fills in these five.
  std::string TaskType;  // Empty counts as "coding".
  std::optional<RunOutcome> Outcome;
  int64_t Attempt = 0;
  int64_t StepIndex = 0;
  StringMap<std::string> Verify;  // The status of each step of the quality checks.

  std::string FinalMessage;
  std::string PRBody;
  std::optional<std::string> ResultMD;  // RESULT.md of a light task.
  std::optional<int64_t> ResultFiles;   // The visible files in a light task's result folder.
  std::string VerifyOutput;
  std::optional<int64_t> PreflightViolations;
  std::optional<DiffFacts> Diff;
  std::function<bool(std::string_view path)> Exists;  // In the worktree.
  std::optional<ToolFacts> Tools;

  bool Succeeded() const { return Outcome == RunOutcome::kSuccess; }
  bool IsCoding() const { return TaskType.empty() || TaskType == "coding"; }
  bool IsLight() const { return !IsCoding() && TaskType != "script"; }
};

// What became of the findings of one review round.
struct ReviewRoundFacts {
  int64_t Round = 0;
  int64_t Fixed = 0;
  int64_t Declined = 0;
  int64_t Dropped = 0;
  int64_t Filtered = 0;
  int64_t Open = 0;
  int64_t Blocking = 0;
  int64_t BlockingFixed = 0;
};

}  // namespace qv::modelevals
