/*
 * Turns the enabled rows of `schedules` into jobs and carries out their fires. LoadSchedules
 * parses each row into a job that holds the row's id and its timetable. When the job runs,
 * FireSchedule reads the row again, stamps its times and hands it to RerunTask, which resets the
 * bound task, has RecordFire open a run and emit an event, and then asks the dashboard to enqueue
 * the task. A skipped fire is an ordinary result whose text gives the reason.
 */
#include "scheduler/schedules.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/json.h"
#include "platform/events/events.h"
#include "scheduler/runs.h"
#include "scheduler/spec.h"

namespace qv::scheduler {
namespace {

struct EnabledRow {
  int64_t ID = 0;
  std::string Name;
  std::string Expression;
  std::string Timezone;
  std::optional<Time> LastRun;
  std::optional<Time> Created;
};

// The task's fields come from a LEFT JOIN: with no task bound, `TaskID` is empty and both strings
// are "".
struct FiringRow {
  int64_t ID = 0;
  std::string Name;
  std::string Expression;
  std::string Timezone;
  std::optional<int64_t> TaskID;
  std::string TaskKey;
  std::string TaskStatus;
};

// Dereferences `TaskID`, so the caller must have ruled out a schedule without a task. A run that
// cannot be recorded does not stop the fire: the event then goes out without `run_id`.
void RecordFire(const Context& ctx, const Environment& env, const FiringRow& row, Time now) {
  json::Object event{{"schedule_id", row.ID}, {"name", row.Name}, {"task_key", row.TaskKey}};
  if (const Result<int64_t> run = OpenRun(ctx, env.Pool, row.ID, *row.TaskID, now)) {
    event.Set("run_id", *run);
  } else {
    env.Log.Warn("schedule run not recorded", {{"schedule_id", row.ID}, {"err", run.error()}});
  }
  events::EmitOn(ctx, &env.Pool, env.Log, row.TaskID, 0, "schedule_fired", std::move(event));
}

Result<std::string> RerunTask(const Context& ctx, const Environment& env, const FiringRow& row, Time now) {
  if (!row.TaskID) return fmt::format("schedule {} has no task bound — skipped", row.ID);
  if (row.TaskStatus == "queued" || row.TaskStatus == "running" || row.TaskStatus == "verifying") {
    return fmt::format("schedule {}: task {} is {} — skipped this fire", row.ID, row.TaskKey, row.TaskStatus);
  }
  // The status is tested again inside the UPDATE, because the task may have become active since
  // FireSchedule read it. In that case no row changes, and the fire is skipped instead of
  // resetting a task at work.
  const int64_t reset = TRY(env.Pool.Exec(ctx, R"(
      UPDATE tasks SET status = 'pending', updated_at = NOW()
      WHERE id = $1 AND status NOT IN ('queued', 'running', 'verifying'))",
                                          row.TaskID));
  if (reset == 0) {
    return fmt::format("schedule {}: task {} became active — skipped this fire", row.ID, row.TaskKey);
  }

  // The run is opened before the dashboard is asked, so that FinishRun has one to close when the
  // task ends.
  RecordFire(ctx, env, row, now);
  // Without the callback, or when it answers false, the fire still counts and the reset to
  // 'pending' is not undone here.
  const bool enqueued = env.Calls.EnqueueViaWeb && env.Calls.EnqueueViaWeb(ctx, *row.TaskID);
  return fmt::format("fired schedule {} → task {} (enqueued={})", row.ID, row.TaskKey,
                     enqueued ? "True" : "False");
}

}  // namespace

std::string ScheduleJobName(std::string_view schedule_id) {
  return fmt::format("{}:{}", kScheduleGroup, schedule_id);
}

Result<LoadedSchedules> LoadSchedules(const Context& ctx, const Environment& env) {
  const std::vector<EnabledRow> rows =
      TRY(env.Pool.Query<EnabledRow>(ctx,
                                     "SELECT id, name, cron_expr, timezone, last_run_at, created_at FROM "
                                     "schedules WHERE enabled ORDER BY id"));
  std::vector<Job> jobs;
  for (const EnabledRow& row : rows) {
    const Result<Schedule> schedule = ParseSchedule(row.Expression, row.Timezone);
    if (!schedule) {
      // An invalid row loses its own job but not those of the others, and still counts in `Rows`.
      env.Log.Warn("schedule skipped: invalid expression", {{"schedule_id", row.ID},
                                                            {"name", row.Name},
                                                            {"cron_expr", row.Expression},
                                                            {"timezone", row.Timezone},
                                                            {"err", schedule.error()}});
      continue;
    }
    // The job keeps a copy of the parsed schedule but just the id of its row. A changed expression
    // therefore moves the job's times at the next load, while a disabled row or another bound task
    // is noticed at the next fire.
    jobs.push_back({.Name = ScheduleJobName(std::to_string(row.ID)),
                    .Group = std::string(kScheduleGroup),
                    .Schedule = fmt::format("{} — {}", row.Name, schedule->Describe()),
                    .FirstTime = schedule->FirstFire(row.LastRun, row.Created, ctx.Now()),
                    .NextAfter = std::bind_front(&Schedule::Next, *schedule),
                    .Body = [env, id = row.ID](const Context& run) { return FireSchedule(run, env, id); }});
  }
  return LoadedSchedules{.Rows = rows.size(), .Jobs = std::move(jobs)};
}

Result<std::string> FireSchedule(const Context& ctx, const Environment& env, int64_t schedule_id) {
  const std::optional<FiringRow> row = TRY(env.Pool.QueryOptional<FiringRow>(ctx, R"(
      SELECT s.id, s.name, s.cron_expr, s.timezone, t.id, COALESCE(t.task_key, ''), COALESCE(t.status, '')
      FROM schedules s LEFT JOIN tasks t ON t.id = s.task_id
      WHERE s.id = $1 AND s.enabled)",
                                                                             schedule_id));
  if (!row) return fmt::format("schedule {} gone or disabled", schedule_id);

  const Result<Schedule> schedule = ParseSchedule(row->Expression, row->Timezone);
  if (!schedule) {
    env.Log.Warn("schedule skipped: invalid expression",
                 {{"schedule_id", schedule_id}, {"err", schedule.error()}});
    return fmt::format("schedule {} skipped: {}", schedule_id, schedule.error());
  }
  const Time now = ctx.Now();
  // Stamped before the task's state is considered, so a fire that RerunTask skips moves
  // `last_run_at` as well. FirstFire counts the days of an every-N-days schedule from that time.
  TRY(env.Pool.Exec(ctx,
                    "UPDATE schedules SET last_run_at = $2, next_run_at = $3, updated_at = $2 WHERE id = $1",
                    schedule_id, now, schedule->Next(now)));
  return RerunTask(ctx, env, *row, now);
}

}  // namespace qv::scheduler
