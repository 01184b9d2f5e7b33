/*
 * Drives a task through the steps of its rotation plan and decides after a provider's failure
 * whether to retry, switch or stop. RunSteps calls the attempt, and ProviderFailure turns a
 * failure into the outcome that the loop acts on. LeaveStep records the cool-down and the reason
 * that Rotate later reads. Cool-downs are kept both in this object and in the shared health_, and
 * CoolingUntil merges the two.
 */
#include "runner/rotation/rotation.h"

#include <algorithm>
#include <utility>

#include "backends/vendors/registry.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "runner/rotation/gates.h"

namespace qv::runner {
namespace {

// Gives a value from -spread to +spread, both included: a spread of 5 ticks draws 0 to 10 and
// subtracts 5. A spread of 0 gives 0; a negative one must not be passed, as the cast to unsigned
// would wrap.
Duration DrawJitter(Duration spread) {
  return Duration(crypto::RandomBelow(static_cast<uint64_t>(spread.count()) * 2 + 1)) - spread;
}

}  // namespace

StepPlan LoadStepPlan(const Context& ctx, db::Execer& db, const TaskRow& task, const RunStep& own) {
  const auto profile = db.QueryOne<db::JSON<std::vector<settings::RotationStep>>>(
      ctx,
      "SELECT p.steps FROM tasks t JOIN model_rotation_profiles p ON p.id = t.rotation_profile_id "
      "WHERE t.id = $1",
      task.ID);
  // A failed query, a task without a profile and a profile without steps all fall back to the
  // task's own step and its backup.
  if (profile && !profile->Value.empty()) return ProfileSteps(own, profile->Value);
  return {.Steps = LegacySteps(own, task.BackupVendor, task.BackupModel)};
}

// The plan is loaded from run_, as `setup` has been moved from by then. Members are initialised in
// the order of their declaration, so run_ has to stay declared before plan_.
Rotation::Rotation(const Context& ctx, const Runner& runner, RotationSetup setup)
    : runner_(runner),
      run_(std::move(setup)),
      health_(runner.Caps.SeamSet.OrFree().Health),
      plan_(LoadStepPlan(ctx, runner.Pool, run_.Task, run_.Agent.Step())) {}

// False means that the first step is cooling and no switch away from it was possible. The reason
// and time are set first because Rotate reports them.
bool Rotation::StartAtFirstHealthyStep(const Context& ctx) {
  const std::optional<Time> until = CoolingUntil(ctx, CurrentStep());
  if (!until) return true;
  switch_reason_ = "cooling_at_start";
  switch_cooling_until_ = until;
  return Rotate(ctx);
}

// Only kFailed uses up one of MaxRetries; a retry or a switch repeats the same number. With
// MaxRetries at 0 nothing is attempted and the result is false.
bool Rotation::RunSteps(const Context& ctx, const Attempt& attempt) {
  size_t switches = 0;
  for (int64_t number = 1; number <= run_.Repo.MaxRetries;) {
    switch (attempt(number, !history_.empty())) {
      case AttemptOutcome::kSucceeded:
        return true;
      case AttemptOutcome::kStop:
        return false;
      case AttemptOutcome::kRetry:
        break;
      case AttemptOutcome::kRotate:
        // Bounds the switches so that steps cannot alternate forever: with 3 steps, three switches
        // may happen and the fourth request ends the run.
        if (switches++ == plan_.Steps.size() || !Rotate(ctx)) return false;
        break;
      case AttemptOutcome::kFailed:
        ++number;
        break;
    }
  }
  return false;
}

void Rotation::RecordRunStep(const Context& ctx, int64_t run_id) const {
  const RunStep& step = CurrentStep();
  const auto stamped = runner_.Pool.Exec(
      ctx, "UPDATE task_runs SET vendor = $2, model = $3, billing = $4, step_index = $5 WHERE id = $1",
      run_id, Cap(step.Vendor, 16), Cap(step.Model, 64), Cap(step.Billing, 8), StepIndex());
  if (!stamped) {
    runner_.Log.Debug("rotation: could not stamp the run's step",
                      {{"run", run_id}, {"err", stamped.error()}});
  }
}

// Keeps the refused key for LeaveStep, which hands it on with the cool-down, so this has to run
// before ProviderFailure. An empty result means that the key was not refused.
std::optional<std::string> Rotation::StopOnRejectedKey(const Context& ctx, int64_t run_id,
                                                       const vendors::AgentResult& result) {
  auto rejected = ReportRejectedKey(ctx, runner_, run_.Task, run_.Log, run_.Agent.Step(), run_id, result);
  if (!rejected) return std::nullopt;
  run_.Agent.ErrorContext = rejected->Message;
  refused_key_ = std::move(rejected->Key);
  return std::move(rejected->Message);
}

AttemptOutcome Rotation::ProviderFailure(const Context& ctx, int64_t run_id, FailureClass failure,
                                         std::optional<Time> reset_at) {
  if (failure != FailureClass::kContextOverflow) run_.RecordProviderSignal(run_id, FailureName(failure));
  // Set before LeaveStep looks for another step, since Outage rules out all steps of this vendor,
  // not just the model that failed.
  if (failure == FailureClass::kInfrastructureError) infrastructure_vendor_ = run_.Agent.Backend->Vendor();

  const RotationConfig config = RotationConfigFromEnv();
  const RotationDecision decision =
      DecideRotation(failure, reset_at, config, ctx.Now(), short_retried_, DrawJitter(config.ShortJitter));
  if (decision.Action == RotationDecision::Kind::kRetrySame) {
    return RetrySameStep(ctx, failure, decision.Wait);
  }
  return LeaveStep(ctx, failure, decision.CoolingUntil);
}

AttemptOutcome Rotation::RetrySameStep(const Context& ctx, FailureClass failure, Duration wait) {
  // Tells the next DecideRotation that the short retry is spent; TakeStep resets it for a new
  // step.
  short_retried_ = true;
  run_.Log.Print("\n[rotation] {} on {} — retrying the same model in {}s\n", FailureName(failure),
                 CurrentStep().Label(), wait / 1s);
  return Sleep(ctx, wait) ? AttemptOutcome::kRetry : AttemptOutcome::kStop;
}

AttemptOutcome Rotation::LeaveStep(const Context& ctx, FailureClass failure,
                                   std::optional<Time> cooling_until) {
  const RunStep& step = CurrentStep();
  switch_reason_ = FailureName(failure);
  switch_cooling_until_ = cooling_until;
  if (cooling_until) {
    cooling_[step] = *cooling_until;
    // The refused key goes with the cool-down that its refusal begins, and with no other.
    const vendors::GivenKey refused =
        failure == FailureClass::kAPIKeyRejected ? std::exchange(refused_key_, {}) : vendors::GivenKey{};
    health_->MarkCooling(ctx, runner_, step.Vendor, step.Model, step.Billing, switch_reason_, *cooling_until,
                         refused);
  }
  // Asks about outages alone, without the vendor and billing checks that Rotate makes through
  // Obstacle. So kRotate is a request, and Rotate may still find no step.
  if (NextStep(plan_, std::bind_front(&Rotation::Outage, this, ctx)).Index) return AttemptOutcome::kRotate;

  all_cooling_ = EarliestCooling(ctx).has_value();
  run_.Log.Print("\n[rotation] {} on {} — no other usable step in the profile\n", switch_reason_,
                 step.Label());
  return AttemptOutcome::kStop;
}

// The later of the two times wins: 10:05 here and 10:20 in the shared health give 10:20. From
// 10:20 on the result is empty, as the time must lie in the future.
std::optional<Time> Rotation::CoolingUntil(const Context& ctx, const RunStep& step) const {
  const std::optional<Time> shared =
      health_->CoolingUntil(ctx, runner_, step.Vendor, step.Model, step.Billing);
  const Time until = std::max(FindOr(cooling_, step), shared.value_or(Time()));
  return until > ctx.Now() ? std::optional(until) : std::nullopt;
}

// Empty when no step is cooling, which callers take to mean that waiting would not help.
std::optional<Time> Rotation::EarliestCooling(const Context& ctx) const {
  std::optional<Time> earliest;
  for (const RunStep& step : plan_.Steps) {
    const std::optional<Time> until = CoolingUntil(ctx, step);
    if (until && (!earliest || *until < *earliest)) earliest = until;
  }
  return earliest;
}

std::optional<std::string> Rotation::Outage(const Context& ctx, const RunStep& step) const {
  if (const auto until = CoolingUntil(ctx, step)) return "cooling until " + FormatRFC3339(*until);
  if (step.Vendor == infrastructure_vendor_) return "infrastructure unavailable";
  return std::nullopt;
}

// The first check that fails gives the reason, which ends up in the skip events and in GiveUp's
// message.
std::optional<std::string> Rotation::Obstacle(const Context& ctx, const RunStep& step) const {
  if (auto outage = Outage(ctx, step)) return outage;
  if (!vendors::IsKnownVendor(step.Vendor)) return "unknown vendor";
  if (!VendorEnabled(ctx, runner_, run_.Task, run_.Log, step.Vendor, "rotation step")) {
    return "vendor inactive";
  }
  // Fills in an empty billing mode as TakeStep does, so the mode checked is the one that the step
  // would run with.
  const RunStep billed{step.Vendor, step.Model, Or(step.Billing, run_.Agent.Billing)};
  if (!VendorBillable(ctx, runner_, run_.Task, run_.Log, billed)) return "cannot be billed";
  return std::nullopt;
}

}  // namespace qv::runner
