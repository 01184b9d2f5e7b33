/*
 * Loads the repository's deploy target, starts its command detached if the target asks for that on
 * success, and reports the result both in the task log and as a run event. The caller gets no
 * return value, so a deploy that can't start shows up only as the "deploy_failed" event and the
 * log line.
 */
#include "runner/post/post_deploy.h"

#include <string>

#include "context/deploy/deploy.h"
#include "platform/config/config.h"
#include "runner/core/status.h"
#include "vault/redactor.h"

namespace qv::runner {

void RunPostTaskDeploy(const Context& ctx, const Runner& runner, int64_t repo_id, int64_t task_id,
                       const TaskLog& task_log) {
  const Result<deploy::Target> target = deploy::Load(ctx, &runner.Pool, repo_id);
  // A repository without a row is an ordinary case and stays silent. Other errors are logged here,
  // and both cases leave at the next check.
  if (!target && !target.Is(db::kErrNoRows)) {
    runner.Log.Warn("post-task deploy: could not read repo", {{"repo_id", repo_id}, {"err", target.error()}});
  }
  // A repository that asks for a deploy without a command of its own is told so by the start's blocker.
  if (!target || !target->OnSuccess) return;

  const Result<deploy::Started> started = deploy::RunDetached(config::Current()->LogRoot(), *target);
  if (!started) {
    // The error text goes into the task log and the event, so it is redacted once, ahead of both
    // uses.
    const std::string reason = vault::Redact(started.error().Message()).Text;
    task_log.Print("\n[deploy] not started: {}\n", reason);
    return EmitRun(ctx, runner, task_id, 0, "deploy_failed", {{"repo", target->Name}, {"error", reason}});
  }
  const std::string command = target->DisplayCmd();
  task_log.Print("\n[deploy] {}\n[deploy] started detached in {} (pid {}) — output: {}\n", command,
                 target->Dir, started->PID, started->LogPath);
  EmitRun(ctx, runner, task_id, 0, "deploy_started",
          {{"repo", target->Name},
           {"command", command},
           {"dir", target->Dir},
           {"pid", started->PID},
           {"log", started->LogPath}});
}

}  // namespace qv::runner
