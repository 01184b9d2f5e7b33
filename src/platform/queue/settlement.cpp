/*
 * Applies a job's outcome to its row: the job is completed, deferred or returned to the queue.
 * Settle serves a job that has just run, HandBack the jobs still held, and ReclaimOrphans those
 * that another worker left. The last two share their steps: jobs whose task has ended are
 * completed, then the rest have their task reclaimed and go back to the queue. The writes use a
 * cleanup context, since the one passed in has often ended by then.
 */
#include "platform/queue/settlement.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace qv::queue {
namespace {

using enum Outcome::Kind;

// The waits between the attempts grow by a second each: 1, 2, 3 and 4 s, so 10 s in all before the
// write is given up.
constexpr int kCompletionAttempts = 5;

// Not meant for kDeferred, which would come out as "successful"; Settle sends that outcome to
// Defer.
std::string_view FinalStatus(const Outcome& outcome) {
  if (outcome.Status == kException) return "exception";
  return outcome.Status == kCanceled ? "canceled" : "successful";
}

json::Object ExceptionRecord(int64_t job_id, const std::string& message, std::string_view manager_id,
                             Time now) {
  return {{"job_id", job_id},
          {"timestamp", FormatRFC3339Nano(now, LocalOffset(now))},
          {"exception_type", "Exception"},
          {"exception_message", message},
          {"traceback", "quorvantelisk-worker queue consumer: " + message},
          {"additional_context", json::Object{{"queue_manager_id", manager_id}}}};
}

}  // namespace

void Settlement::Settle(const Execution& execution, const Outcome& outcome) const {
  const Context& ctx = execution.Ctx;
  const int64_t job = execution.Job.ID;
  // A job that succeeded counts as successful even if its context ended meanwhile, so finished
  // work is not run again.
  const bool interrupted = outcome.Status != kSuccessful && ctx.Done();
  // The order of the branches matters. A superseded or cancelled job is removed even when its
  // outcome asks for a deferral. A deferral in turn comes before the plain interruption, so a job
  // deferred during a shutdown keeps its delay and is not handed back at once.
  if (interrupted && ctx.Cause().Is(kErrSuperseded)) {
    log_.Info("Job superseded — a newer job for the same task is running", {{"job", job}});
    Complete(ctx, job, {kCanceled});
  } else if (interrupted && ctx.Cause().Is(kErrCancelledByOperator)) {
    log_.Info("Job cancelled by operator — removing from queue", {{"job", job}});
    Complete(ctx, job, {kCanceled});
  } else if (outcome.Status == kDeferred) {
    // A delay of zero or less would make the job due again immediately, so 15 s takes its place.
    Defer(execution, outcome.Delay > 0s ? outcome.Delay : kDefaultDeferral, outcome.UntilWoken);
  } else if (interrupted) {
    HandBack(ctx, {&job, 1});
  } else {
    Complete(ctx, job, outcome);
  }
}

void Settlement::Complete(const Context& origin, int64_t job, const Outcome& outcome) const {
  const auto ctx = CleanupContext(origin);
  std::optional<json::Object> record;
  if (outcome.Status == kException) {
    record = ExceptionRecord(job, outcome.Message, claims_.ManagerID(), ctx.Now());
  }
  // Gives up after the fifth failed write without a further wait, or earlier when the sleep is cut
  // short. The row then stays as it is.
  for (int attempt = 0;; ++attempt) {
    const Status written = claims_.Complete(ctx, job, FinalStatus(outcome), record);
    if (written) return;
    log_.Error("job completion write failed", {{"job", job}, {"attempt", attempt}, {"err", written.error()}});
    if (attempt + 1 == kCompletionAttempts || !Sleep(ctx, (attempt + 1) * 1s)) return;
  }
}

void Settlement::CompleteEnded(const Context& ctx, const Result<std::vector<EndedJob>>& ended) const {
  if (!ended) return log_.Error("could not look for jobs whose task has ended", {{"err", ended.error()}});
  for (const EndedJob& job : *ended) {
    log_.Info("Task has already ended — not running its job again",
              {{"job", job.ID}, {"task_id", job.TaskID}});
    // A task that ended without failing gets a default Outcome, which is successful.
    Complete(ctx, job.ID, job.Failed ? Outcome::Failed(job.TaskID) : Outcome());
    // Runs even if the completion could not be written. ReturnToQueue takes the opposite order
    // because its job may start again.
    ReclaimTask(ctx, job.TaskID);
  }
}

void Settlement::ReclaimTask(const Context& ctx, int64_t task_id) const {
  // An ID of 0 stands for a payload without a task.
  if (task_id == 0 || !hooks_.ReclaimTask) return;
  logging::RunGuarded(log_, "reclaim task", [&] { hooks_.ReclaimTask(ctx, task_id); });
}

void Settlement::Defer(const Execution& execution, Duration delay, bool until_woken) const {
  const int64_t job = execution.Job.ID;
  // Tried once, unlike a completion.
  if (const Status deferred = claims_.Defer(CleanupContext(execution.Ctx), job, delay, until_woken)) {
    log_.Debug("Job deferred", {{"job", job}, {"retry_in", delay}});
  } else {
    log_.Error("could not defer job", {{"job", job}, {"err", deferred.error()}});
  }
}

void Settlement::HandBack(const Context& ctx, std::span<const int64_t> job_ids) const {
  if (job_ids.empty()) return;
  const auto cleanup = CleanupContext(ctx);
  // Comes before the lookup of the held jobs, so that a job whose task is over is completed and
  // not offered for another run.
  CompleteEnded(cleanup, claims_.Ended(cleanup, job_ids));
  if (const size_t count = ReturnToQueue(cleanup, claims_.Held(cleanup, job_ids))) {
    log_.Warn("Returned in-flight jobs to the queue on shutdown", {{"count", count}});
  }
}

size_t Settlement::ReclaimOrphans(const Context& ctx, std::span<const int64_t> except) const {
  const auto cleanup = CleanupContext(ctx);
  // The same order as in HandBack, with the jobs in `except` passed to both queries.
  CompleteEnded(cleanup, claims_.AdoptSettledOrphans(cleanup, except));
  const size_t count = ReturnToQueue(cleanup, claims_.AdoptOrphans(cleanup, except));
  if (count > 0) log_.Warn("Reclaimed orphaned queue jobs left by a stopped worker", {{"count", count}});
  return count;
}

size_t Settlement::ReturnToQueue(const Context& ctx, const Result<db::Rows>& held) const {
  if (!held) {
    log_.Error("could not return jobs to the queue", {{"err", held.error()}});
    return 0;
  }
  const Result<std::vector<Job>> jobs = ReadJobs(*held);
  if (!jobs) {
    log_.Error("could not read returned jobs", {{"err", jobs.error()}});
    return 0;
  }
  size_t count = 0;
  for (const Job& job : *jobs) {
    // The task comes first: once the job is due another consumer may start it, and a reclaim after that would
    // take the lock from a live run.
    ReclaimTask(ctx, TaskIDOf(job.Payload));
    // A failure for one job is logged and the loop goes on. A result of false means that the job
    // was not returned; it is neither an error nor counted.
    const Result<bool> returned = claims_.HandBack(ctx, job.ID);
    if (!returned) {
      log_.Error("could not return jobs to the queue", {{"job", job.ID}, {"err", returned.error()}});
    } else if (*returned) {
      log_.Info("Queue job returned to the queue", {{"job", job.ID}});
      ++count;
    }
  }
  return count;
}

}  // namespace qv::queue
