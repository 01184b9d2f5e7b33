#include "app/git.h"

#include <memory>

#include "base/text.h"
#include "gitops/git_folder.h"
#include "gitops/lock.h"
#include "runner/core/task_log.h"

namespace qv::app {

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
}

}  // namespace qv::app
