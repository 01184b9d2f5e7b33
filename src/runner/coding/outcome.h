#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runner/coding/attempt.h"
#include "runner/coding/checkout.h"
#include "runner/coding/diagnosis.h"
#include "runner/coding/run.h"
#include "runner/coding/spending.h"
#include "runner/core/review_records.h"
#include "runner/rotation/rotation.h"

// What follows from the end of the attempts: the task's status, the statistics, the operator's notice, the
// memory, and whatever the task asks to happen next.
namespace qv::runner::coding {

struct Success {
  const Attempt& Winner;
  const AgentState& Agent;
  std::string PRURL;
  const std::optional<ReviewGateResult>& Review;
  std::span<const std::string> ChangedFiles;
  json::Value RealityScore;
  // What the patches are made from, when it was read while the work was pushed.
  std::shared_ptr<const PatchReading> Patches;
  // Runs once the task's status is written, where nothing that follows it reads the worktree any more: begins
  // to give the worktree back, to go on beside what follows (the end of the run waits for it), and may then
  // do what needed only that to be under way, as the caller's recording of the run's metrics. Not run for a
  // task taken away before its status. Empty otherwise: the end of the run gives the worktree back.
  std::function<void()> GiveBackWorktree;
};

// False when the task was cancelled after all, in which case nothing follows.
bool RecordSuccess(const CodingRun& run, TaskCheckout& checkout, const Success& success);

struct Failure {
  const Spending& Spent;
  int64_t Attempts = 0;  // Those that got a row.
  std::string_view ErrorContext;
  const std::optional<Diagnosis::Finding>& Classified;
  std::span<const std::string> ChangedFiles;
  bool OperatorNotified = false;
};

// A run that was stopped leaves its task alone.
void RecordFailure(const CodingRun& run, TaskCheckout& checkout, const Failure& failure);

// For a run that crashed or has no checkout. It also closes the rows that were left open.
void FailCrash(const CodingRun& run, TaskCheckout& checkout, std::string_view message);

}  // namespace qv::runner::coding
