#include "app/git.h"

#include <memory>

#include "base/text.h"
#include "gitops/git_folder.h"
#include "gitops/local_start.h"
#include "gitops/lock.h"
#include "runner/coding/local_checkout.h"
#include "runner/core/task_log.h"
#include "runner/light/checkout_guard.h"

namespace qv::app {
namespace {

// For all the checkouts together: the start waits for them.
constexpr Duration kGiveBackTime = 5min;

// Gives back each local checkout that a run which ended with an earlier worker left, as the run would have
// after a failure, before anything notes the checkout's state for a task.
void GiveBackCheckoutsOfEndedRuns(const Worker& worker) {
  const gitops::Ops ops = gitops::FromConfig(*worker.Settings, worker.Log);
  const CancelScope ctx = worker.Ctx.WithTimeout(kGiveBackTime);
  gitops::LocalStartRecord::ForEachEnded(
      gitops::RunRecordFolder(),
      [&](const gitops::LocalStart& start) {
        worker.Log.Warn("giving back the local checkout that a run which ended with its worker left",
                        {{"task", start.TaskKey}, {"checkout", start.Checkout}});
        const runner::TaskLog task_log = runner::TaskLog::PerWrite(worker.Log, start.TaskKey);
        if (start.Files) {
          runner::light::CheckoutGuard::GiveBack(ctx, ops, start, task_log);
          return true;
        }
        return runner::coding::GiveBackEndedRunsCheckout(ctx, ops, start, task_log);
      },
      [&](const Error& unreadable) {
        worker.Log.Warn("could not give back the local checkout of a run that ended with its worker",
                        {{"err", unreadable}});
      });
}

}  // namespace

const gitops::Ops& NewGitOps(Worker& worker) {
  return worker.Own(std::make_unique<gitops::Ops>(
      gitops::FromConfig(*worker.Settings, worker.Log, gitops::GitAdvisoryLock(*worker.Pool, worker.Log))));
}

void UndoWhatEndedRunsLeft(const Worker& worker) {
  for (const gitops::UndoneOfEndedRun& run :
       gitops::GitFolderWatch::UndoEndedRuns(gitops::RunRecordFolder())) {
    if (run.Undone.empty()) continue;
    const std::string text =
        "removed what the agent of a run that ended with its worker left in the repository's git folder, "
        "which git would run, follow or wait on: " +
        Join(run.Undone, ", ");
    worker.Log.Warn(text, {{"task", run.TaskKey}});
    if (!run.TaskKey.empty()) runner::TaskLog::PerWrite(worker.Log, run.TaskKey).Print("\n[git] {}\n", text);
  }
  GiveBackCheckoutsOfEndedRuns(worker);
}

}  // namespace qv::app
