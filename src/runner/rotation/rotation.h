#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/backend.h"
#include "base/collections.h"
#include "base/context.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"
#include "runner/rotation/decisions.h"  // IWYU pragma: export
#include "runner/rotation/handover.h"
#include "runner/rotation/steps.h"  // IWYU pragma: export

namespace qv::skills {
class SkillKit;
}

namespace qv::runner {

// Who works on a coding run at this moment. The run owns it, and its Rotation changes it on a switch.
struct AgentState {
  const vendors::Backend* Backend = nullptr;
  std::string Model;                           // Concrete, not an alias.
  std::string Billing;                         // "api" or "max".
  std::string SessionID;                       // To resume. Forgotten when the vendor changes.
  std::string ErrorContext;                    // The last failure. Giving up on the rotation replaces it.
  StringMap<int64_t> ErrorClassCounts;         // Since the last switch.
  std::vector<std::string> DeliveredMessages;  // The operator's, that earlier prompts of the run carried.

  RunStep Step() const { return {Backend->Vendor(), Model, Billing}; }
};

// The rest of the coding run, as far as a rotation needs it. What it refers to outlives the Rotation.
struct RotationSetup {
  const TaskRow& Task;
  const RepoRow& Repo;
  AgentState& Agent;
  TaskLog Log;
  std::string WorktreePath;
  std::string BaseRev;                 // Where the run's changes begin.
  skills::SkillKit* Skills = nullptr;  // Installed again for a new vendor.
  // Asked before a switch. A refusal reports itself.
  std::function<bool()> BudgetAllowsSwitch = [] { return true; };
  // Notes the provider's signal among the metric facts of an attempt, and records them.
  std::function<void(int64_t run_id, std::string_view signal)> RecordProviderSignal = [](auto, auto) {};
};

// The task's rotation profile, starting at `own`, or else `own` and the task's backup.
StepPlan LoadStepPlan(const Context& ctx, db::Execer& db, const TaskRow& task, const RunStep& own);

enum class AttemptOutcome {
  kFailed,  // Uses up an attempt. Neither kRetry nor kRotate does.
  kSucceeded,
  kStop,
  kRetry,   // On the same step.
  kRotate,  // On the next usable step.
};

enum class Parking {
  kParked,     // The task is queued again: end the run without an outcome.
  kGaveUp,     // The agent's ErrorContext says why.
  kCancelled,  // The task was cancelled, or its job stopped, and is left as it is.
};

// Walks one coding run through its task's rotation profile, on the run's own thread:
//
//   Rotation rotation(ctx, runner, setup);
//   const bool started = rotation.StartAtFirstHealthyStep(ctx);
//   const bool success = started && rotation.RunSteps(ctx, run_attempt);
//   if (!success && (!started || rotation.AllCooling())) parking = rotation.ParkForQuota(ctx);
class Rotation {
 public:
  // Numbers start at 1. `is_backup` holds from the first switch on.
  using Attempt = std::function<AttemptOutcome(int64_t number, bool is_backup)>;

  // Loads the steps. Without a readable profile they are the task's model and its backup.
  Rotation(const Context& ctx, const Runner& runner, RotationSetup setup);

  const RunStep& CurrentStep() const { return plan_.Steps[plan_.Index]; }
  int64_t StepIndex() const { return static_cast<int64_t>(plan_.Index); }
  // The steps left so far, in order.
  const std::vector<HandoverStep>& History() const { return history_; }
  // For every prompt since the last switch. Empty when the session survived that.
  const std::string& Handover() const { return handover_; }
  // Whether a switch found no other step while at least one is only cooling down.
  bool AllCooling() const { return all_cooling_; }

  // Leaves a first step that is cooling down. False when no other can be used.
  bool StartAtFirstHealthyStep(const Context& ctx);

  // Makes attempts until one succeeds, one stops the run, or the repository's attempts are used up.
  bool RunSteps(const Context& ctx, const Attempt& attempt);

  // Stamps an attempt's new row with the step in use.
  void RecordRunStep(const Context& ctx, int64_t run_id) const;

  // If the attempt failed because its API key was refused: reports that, makes it the error context and gives
  // the text to close the attempt's row with. ProviderFailure follows.
  std::optional<std::string> StopOnRejectedKey(const Context& ctx, int64_t run_id,
                                               const vendors::AgentResult& result);

  // The outcome of an attempt that its provider failed, once its row is closed. It may pause first. An
  // infrastructure error rules out the vendor for the rest of the run.
  AttemptOutcome ProviderFailure(const Context& ctx, int64_t run_id, FailureClass failure,
                                 std::optional<Time> reset_at = std::nullopt);

  // Queues the task again for when the first step has cooled down, and leaves the delay in `Runner::Parked`.
  Parking ParkForQuota(const Context& ctx);

 private:
  std::optional<Time> CoolingUntil(const Context& ctx, const RunStep& step) const;
  std::optional<Time> EarliestCooling(const Context& ctx) const;
  // The first looks only at what has failed. The second also asks the gates, which log their refusals.
  std::optional<std::string> Outage(const Context& ctx, const RunStep& step) const;
  std::optional<std::string> Obstacle(const Context& ctx, const RunStep& step) const;

  AttemptOutcome RetrySameStep(const Context& ctx, FailureClass failure, Duration wait);
  AttemptOutcome LeaveStep(const Context& ctx, FailureClass failure, std::optional<Time> cooling_until);

  bool Rotate(const Context& ctx);
  std::optional<size_t> FindNextStep(const Context& ctx) const;
  void LogSwitch(size_t to) const;
  void CommitWork(const Context& ctx) const;
  void TakeStep(const Context& ctx, size_t to);
  std::string BuildHandoverText(const Context& ctx) const;
  void AnnounceSwitch(const Context& ctx, size_t from) const;
  void RecordModelInUse(const Context& ctx) const;

  Parking Park(const Context& ctx, Duration delay) const;
  void GiveUp(const Context& ctx, bool any_cooling, Duration waited, Duration cap);

  const Runner& runner_;
  const RotationSetup run_;
  const std::shared_ptr<ModelHealth> health_;
  StepPlan plan_;
  std::map<RunStep, Time> cooling_;
  std::optional<std::string> infrastructure_vendor_;
  vendors::GivenKey refused_key_;  // Of the refusal that StopOnRejectedKey reported last.
  bool short_retried_ = false;
  bool all_cooling_ = false;
  std::string_view switch_reason_ = "provider_failure";
  std::optional<Time> switch_cooling_until_;
  std::vector<HandoverStep> history_;
  std::string handover_;
};

}  // namespace qv::runner
