#pragma once

#include <optional>

#include "base/context.h"
#include "gitops/leftovers.h"
#include "gitops/local_start.h"
#include "gitops/ops.h"
#include "gitops/pinned_folders.h"
#include "runner/core/task_log.h"
#include "runner/light/task.h"
#include "runner/light/workplace.h"

namespace qv::runner::light {

// A run that may not use git works in the operator's own local checkout, which must be left as it was found,
// or the next task of the repository would meet changes that it did not make. What such a run leaves there
// that git neither tracks nor ignores is moved into the result folder, where its documents belong, and a
// tracked file that it changed is restored, its version kept there too. What the operator had changed and
// not committed gets back what it held before the run.
class CheckoutGuard {
 public:
  // Notes what the checkout holds untracked or changed before the run, with what those pending files hold,
  // and keeps their names, not their content, beyond the process until After.
  // It guards nothing for a hosted worktree, which the run has to itself, or for a run that may use git. The
  // checkout's git folders are pinned either way.
  static CheckoutGuard Before(const Task& task, const Workplace& place);

  // Moves the untracked files that have appeared since into the result folder, restores the tracked files
  // that have changed since and the pending files that the run changed, and says so in the task log.
  void After(const Task& task);

  // Does what After would have done for a guarded run that ended with its worker, from what Before kept, if
  // the checkout still has the repository that it had then. What the pending files held did not outlive the
  // worker: they stay as the run left them.
  static void GiveBack(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                       const TaskLog& task_log);

 private:
  gitops::GitFolderPin pin_;
  std::optional<gitops::Leftovers> before_;
  gitops::LocalStartRecord kept_;
};

}  // namespace qv::runner::light
