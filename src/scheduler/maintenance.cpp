/*
 * Builds the list of maintenance jobs and holds the bodies that turn a service's result, or the
 * state of the latest build, into a line for the operator. Jobs whose service was not supplied are
 * left out, so the length of the list depends on the environment. The bodies carry a copy of the
 * environment and work on the context of their run, not on the one the list was built with.
 */
#include "scheduler/maintenance.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/update/update.h"

namespace qv::scheduler {
namespace {

// Needs PollOutcomes to be set, which MaintenanceJobs checks before it adds the job. An error goes
// to the job table as the outcome of the run.
Result<std::string> RunPROutcomePoll(const Context& ctx, const Environment& env) {
  const int64_t settled = TRY(env.Calls.PollOutcomes(ctx));
  return fmt::format("{} row(s) settled", settled);
}

Result<std::string> RunModelMetricsBackfill(const Context& ctx, const Environment& env) {
  const BackfillCounts counts = TRY(env.Calls.RunBackfill(ctx));
  // The job still comes round every 24 hours; once the work is done, this is its whole outcome.
  if (counts.AlreadyDone) return "already done";
  return fmt::format("{} run(s) read, {} author row(s), {} reviewer row(s)", counts.Runs, counts.AuthorRows,
                     counts.ReviewerRows);
}

// A body that reports how much `pass` removed. Empty without a pass.
Handler Counting(std::function<int64_t(const Context&)> pass, std::string_view none, std::string_view some) {
  // An empty handler tells `add` to leave the job out.
  if (!pass) return nullptr;
  // Both texts are kept as views, so they must outlive the handler; the callers pass literals.
  // `some` needs one placeholder: a count of 4 makes "Archived 4 stale memories", while 0 gives
  // `none`.
  return [pass = std::move(pass), none, some](const Context& ctx) {
    const int64_t count = pass(ctx);
    return count > 0 ? fmt::format(fmt::runtime(some), count) : std::string(none);
  };
}

}  // namespace

std::string RunUpdateCheck(const Context& ctx, const Environment& env, const version::Info& running) {
  if (!update::Enabled(ctx, &env.Pool)) return "new-version notices are off (update_notify_enabled=false)";
  const update::Status status = update::Check(ctx, &env.Pool, running);
  // An error ends the check only if no build is known. With a known build it goes into the report
  // as a stale mark further down.
  if (!status.Latest && !status.Error.empty()) return "update check failed: " + status.Error;
  if (!status.Latest) return "update check: no published release found";

  std::string result = fmt::format(
      "update check: latest build {} ({}), running {}", status.Latest->Build, status.Latest->CITag,
      status.Comparable ? fmt::format("build {}", status.Current.Build) : "an unpublished build");
  if (!status.Error.empty()) result += fmt::format(" [stale: {}]", status.Error);

  const int64_t target = update::NotifyTarget(ctx, &env.Pool, status);
  // Without a build to announce or a way to send, the report is the whole result.
  if (target <= 0 || !env.Calls.SendText) return result;
  const std::string notice = fmt::format(
      "Quorvantelisk build {} is available (running build {}).\n\nRun this on the host to update:\n{}",
      status.Latest->Build, status.Current.Build, status.UpdateCommand);
  // Marked only after delivery, so a notice that did not get through is tried again at the next
  // check.
  if (!env.Calls.SendText(ctx, notice)) return result;
  update::MarkNotified(ctx, &env.Pool, target).Ignore();
  return result + " — operator notified";
}

std::vector<Job> MaintenanceJobs(const Context& ctx, const Environment& env) {
  std::vector<Job> jobs;
  // `first` counts from now and `interval` from the end of each run. With 1 and 5 minutes, a first
  // run that lasts from 1:00 to 1:20 is followed by one at 6:20.
  const auto add = [&](std::string name, std::string schedule, Duration interval, Duration first,
                       Handler body) {
    if (!body) return;
    jobs.push_back({.Name = std::move(name),
                    .Group = std::string(kMaintenanceGroup),
                    .Schedule = std::move(schedule),
                    .FirstTime = ctx.Now() + first,
                    .NextAfter = [interval](Time ended) { return ended + interval; },
                    .Body = std::move(body)});
  };
  const auto with_env = [&](auto body) { return [env, body](const Context& run) { return body(run, env); }; };
  const Services& calls = env.Calls;
  // Read once for both the text and the interval, so the two agree until the list is built again.
  const Duration update_interval = update::Interval(ctx, &env.Pool);

  add("stale_task_recovery", "every 15 minutes", 15min, 15min, with_env(RunStaleTaskRecovery));
  add("orphan_reaper", "every 30 minutes", 30min, 30min, with_env(RunOrphanReaper));
  add("queued_task_recovery", "every 5 minutes", 5min, 1min, with_env(RunQueuedTaskRecovery));
  add("update_check", fmt::format("every {} hours", update_interval / 1h), update_interval, 2min,
      [env, running = version::Current()](const Context& run) { return RunUpdateCheck(run, env, running); });
  add("retention_sweep", "every 6 hours", 6h, 10min, with_env(RunRetentionSweep));
  // Passed on as it is: if the service is empty, `add` drops the job.
  add("scheduled_backup", "every hour", 1h, 15min, calls.RunScheduledBackup);
  // Checked here because with_env wraps the function in a lambda that is never empty, so `add`
  // could not tell that the service is missing. The same goes for the backfill.
  if (calls.PollOutcomes) add("pr_outcome_poll", "every 6 hours", 6h, 20min, with_env(RunPROutcomePoll));
  if (calls.RunBackfill) {
    add("model_metrics_backfill_v1", "every 24 hours", 24h, 5min, with_env(RunModelMetricsBackfill));
  }
  add("memory_archive", "every 6 hours", 6h, 6h,
      Counting(calls.Kelm.MemoryArchive, "No stale memories", "Archived {} stale memories"));
  add("corpus_generation_gc", "every 6 hours", 6h, 5min,
      Counting(calls.Kelm.CorpusGenerationGC, "No retired corpus generations",
               "Dropped {} retired corpus generations"));
  add("workflow_recovery", "every 5 minutes", 5min, 2min,
      Counting(calls.Kelm.WorkflowRecovery, "No stalled workflows", "Moved on {} stalled workflows"));
  add("artifact_purge", "every 6 hours", 6h, 10min,
      Counting(calls.Kelm.ArtifactPurge, "No deleted artifacts to purge", "Purged {} deleted artifacts"));
  return jobs;
}

}  // namespace qv::scheduler
