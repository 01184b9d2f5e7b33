/*
 * Decides what becomes of a task when its rotation has no step left to run. ParkForQuota weighs
 * the earliest end of a cool-down against the time already waited, then either puts the task back
 * in the queue through Park or has GiveUp write down why each step failed.
 */
#include <utility>

#include <fmt/format.h>

#include "base/time.h"
#include "runner/core/outage.h"
#include "runner/core/status.h"
#include "runner/rotation/rotation.h"

namespace qv::runner {
namespace {

// A failed query or a missing row counts as no wait so far.
Duration QuotaWaitSoFar(const Context& ctx, db::Execer& db, int64_t task_id) {
  return std::chrono::seconds(
      db.QueryOne<int64_t>(ctx, "SELECT quota_wait_s FROM tasks WHERE id = $1", task_id).value_or(0));
}

}  // namespace

Parking Rotation::ParkForQuota(const Context& ctx) {
  if (ctx.Done()) return Parking::kCancelled;
  const RotationConfig config = RotationConfigFromEnv();
  const std::optional<Time> earliest = EarliestCooling(ctx);
  const Duration waited = QuotaWaitSoFar(ctx, runner_.Pool, run_.Task.ID);
  if (const auto delay = ParkDecision(waited, earliest, ctx.Now(), config)) return Park(ctx, *delay);
  GiveUp(ctx, earliest.has_value(), waited, config.ParkCap);
  return Parking::kGaveUp;
}

Parking Rotation::Park(const Context& ctx, Duration delay) const {
  const TaskRow& task = run_.Task;
  const Time until = ctx.Now() + delay;
  // Whole seconds, rounded down: a delay of 90.7 s adds 90 to the count.
  const int64_t seconds = delay / 1s;
  // A task that reads "queued" is parked already, by a try whose answer the outage took.
  const Result<int64_t> queued = OutlastOutage(ctx, runner_.Log, task.ID, [&](const Context& once) {
    // The CASE reads the status from before this update. A first try turns a count of 0 into 1800;
    // if its answer is lost, the repeat finds `queued` and adds 0, not another 1800.
    return runner_.Pool.Exec(once, R"(
        UPDATE tasks SET status = 'queued',
                         quota_wait_s = quota_wait_s + CASE WHEN status = 'queued' THEN 0 ELSE $2 END
        WHERE id = $1 AND status IS DISTINCT FROM 'cancelled')",
                             task.ID, seconds);
  });
  // No row updated means that the task was cancelled or is gone, so nothing is announced. After an
  // error with the context still alive, parking goes on with a warning.
  if (queued ? *queued == 0 : ctx.Done()) return Parking::kCancelled;
  if (!queued) {
    runner_.Log.Warn("rotation: could not park the task", {{"task", task.TaskKey}, {"err", queued.error()}});
  }

  run_.Log.Print("\n[rotation] every model is cooling down — parking until {}\n", FormatRFC3339(until));
  EmitRun(ctx, runner_, task.ID, 0, "waiting_for_quota",
          {{"until", FormatRFC3339(until)}, {"wait_s", seconds}});
  runner_.Notify.WaitingForQuota(ctx, {.TaskKey = task.TaskKey, .RepoName = run_.Repo.Name, .Until = until});
  runner_.Parked.Put(task.ID, delay);
  return Parking::kParked;
}

void Rotation::GiveUp(const Context& ctx, bool any_cooling, Duration waited, Duration cap) {
  std::string message = "rotation_exhausted: ";
  message +=
      any_cooling
          ? fmt::format("every model in the rotation is still cooling down after {} of waiting (cap {}).",
                        FormatDuration(Round(waited, 1min)), FormatDuration(cap))
          : "no step of the rotation is usable.";
  size_t number = 0;
  for (const RunStep& step : plan_.Steps) {
    // A step with no obstacle now was usable, so its failure on this run is the reason given.
    message += fmt::format("\n- step {} {}: {}", ++number, step.Label(),
                           Obstacle(ctx, step).value_or("failed on this run"));
  }
  run_.Log.Print("\n[rotation] {}\n", message);
  run_.Agent.ErrorContext = std::move(message);
}

}  // namespace qv::runner
