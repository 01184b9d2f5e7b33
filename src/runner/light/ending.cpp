/*
 * Brings a light task to its final status and sets off what hangs on it. The status is written
 * first, and the notices, the post action and the workflow gate follow only if it was taken, so a
 * task that was taken away meanwhile sets off none of them. Failures before the run go through
 * FailSetup or Refuse, finished runs through EndAsFailed or EndAsSucceeded.
 */
#include "runner/light/ending.h"

#include <utility>

#include "runner/core/after_job.h"
#include "runner/post/post_action.h"
#include "runner/post/schedule_digest.h"

namespace qv::runner::light {
namespace {

// False also when the database stayed away until the run was stopped: the task is then left to its job, which
// comes back.
bool WriteFinalStatus(const Task& task, std::string_view status) {
  const Context& ctx = task.Ctx;
  // Asked before the update, so that a task taken away does not get this run's status.
  if (TaskTakenAway(ctx)) return false;
  return Counts(UpdateTaskStatus(ctx, task.Worker, task.Row.ID, status));
}

// The shared tail of both endings after a run. It takes its context as a parameter because the
// callers pass a detached one, not the task's own.
void FollowUp(const Context& ctx, const Task& task, bool succeeded) {
  task.Worker.Notify.TaskStateChanged(ctx, {.TaskKey = task.Row.TaskKey, .Final = true});
  RunPostTaskAction(ctx, task.Worker, task.Row.ID, task.Row.TaskKey, succeeded, task.Log);
  DeferWorkflowGate(task.Worker, task.Row.ID, succeeded);
}

std::string RepoName(const Task& task) { return LoadRepoName(task.Ctx, task.Worker.Pool, task.Row.RepoID); }

}  // namespace

void FailPreparation(const Task& task, std::string_view label, const Error& error,
                     std::string_view event_type) {
  FailSetup(task.Ctx, task.Worker, task.Log,
            {.TaskID = task.Row.ID,
             .TaskKey = task.Row.TaskKey,
             .RepoName = RepoName(task),
             .Label = label,
             .EventType = event_type,
             .Reason = error.Message()});
}

void Refuse(const Task& task, std::string_view reason) {
  // A stopped job returns before the write, so its task keeps the status it had.
  if (task.Ctx.Done() || !WriteFinalStatus(task, kStatusFailed)) return;
  const notify::Dispatcher& notices = task.Worker.Notify;
  notices.TaskFailed(
      task.Ctx,
      {.TaskKey = task.Row.TaskKey, .RepoName = RepoName(task), .ErrorContext = std::string(reason)});
  notices.TaskStateChanged(task.Ctx, {.TaskKey = task.Row.TaskKey, .Final = true});
  DeferWorkflowGate(task.Worker, task.Row.ID, /*success=*/false);
}

// Once the status stands, no later job makes up for what follows it, so that outlasts the run's context.

void EndAsFailed(const Task& task, notify::TaskFailed notice) {
  if (!WriteFinalStatus(task, kStatusFailed)) return;
  const Context ctx = task.Ctx.Detached();
  notice.TaskKey = task.Row.TaskKey;
  // A light task starts its agent once, with no retry to count.
  notice.Attempts = 1;
  task.Worker.Notify.TaskFailed(ctx, std::move(notice));
  FollowUp(ctx, task, /*succeeded=*/false);
}

bool EndAsSucceeded(const Task& task, notify::TaskSuccess notice) {
  // The caller learns from false that the task is not in "test", and no success is announced.
  if (!WriteFinalStatus(task, kStatusTest)) return false;
  const Context ctx = task.Ctx.Detached();
  notice.TaskKey = task.Row.TaskKey;
  notice.Attempts = 1;
  task.Worker.Notify.TaskSuccess(ctx, WithScheduleDigest(ctx, task.Worker, task.Row.ID, std::move(notice)));
  FollowUp(ctx, task, /*succeeded=*/true);
  return true;
}

}  // namespace qv::runner::light
