/*
 * Closes the schedule run that a task belongs to, either on success while the notice is being
 * built or later by the task's stored status. Both paths go through one helper that logs errors
 * instead of returning them, so a problem with the schedule doesn't stop the notice or the job.
 */
#include "runner/post/schedule_digest.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "messaging/notify/plain_text.h"
#include "runner/core/status.h"
#include "scheduler/runs.h"

namespace qv::runner {
namespace {

// Returns nothing both when closing fails and when there was no run to close; only the first is
// logged.
std::optional<scheduler::FinishedRun> Finish(const Context& ctx, const Runner& runner, int64_t task_id,
                                             std::string_view task_key, std::string_view outcome) {
  const auto warn = [&](const Error& error) {
    runner.Log.Warn("schedule run: could not finish", {{"task", task_key}, {"err", error}});
  };
  auto closed = scheduler::FinishRun(ctx, &runner.Pool, task_id, task_key, outcome);
  if (!closed) {
    warn(closed.error());
    return std::nullopt;
  }
  // A snapshot error is only a warning: the run was closed and is still handed back.
  if (*closed && (*closed)->SnapshotError) warn(*(*closed)->SnapshotError);
  return std::move(*closed);
}

// A status outside these groups, such as "blocked", has no outcome, and FinishScheduleRun then
// leaves the run open.
std::optional<std::string_view> OutcomeOf(std::string_view status) {
  if (IsOneOf(status, {kStatusTest, kStatusDone})) return "success";
  if (status == kStatusFailed) return "failed";
  if (IsOneOf(status, {kStatusCancelled, kStatusRetired})) return "cancelled";
  return std::nullopt;
}

}  // namespace

notify::TaskSuccess WithScheduleDigest(const Context& ctx, const Runner& runner, int64_t task_id,
                                       notify::TaskSuccess notice) {
  const auto run = Finish(ctx, runner, task_id, notice.TaskKey, "success");
  // Name and excerpt are set together or not at all, so a run with an empty digest is closed but
  // leaves the notice as it came.
  if (std::string digest = run ? notify::ScheduleDigest(run->Summary) : ""; !digest.empty()) {
    notice.ScheduleName = run->ScheduleName;
    notice.ResultExcerpt = std::move(digest);
  }
  return notice;
}

void FinishScheduleRun(const Context& ctx, const Runner& runner, int64_t task_id) {
  const auto task = runner.Pool.QueryOne<std::pair<std::string, std::string>>(
      ctx, "SELECT task_key, status FROM tasks WHERE id = $1", task_id);
  if (!task) return;
  const auto& [key, status] = *task;
  if (const auto outcome = OutcomeOf(status)) Finish(ctx, runner, task_id, key, *outcome);
}

}  // namespace qv::runner
