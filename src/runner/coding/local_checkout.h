#pragma once

#include <string_view>

#include "base/context.h"
#include "gitops/local_start.h"
#include "gitops/ops.h"
#include "platform/logging/logger.h"
#include "runner/core/task_log.h"

namespace qv::runner::coding {

// Takes the commits made since `base` off the branch `branch` of the local checkout `path` by a soft reset,
// so that every change stays, staged, in the working tree; one that no longer descends from `base` keeps
// them. `why` begins each line of the task log that says what became of them, such as "run failed".
void UndoLocalCommits(const Context& ctx, const gitops::Ops& git, const logging::Logger& log,
                      const TaskLog& task_log, std::string_view path, std::string_view base,
                      std::string_view branch, std::string_view why);

// Gives back the operator's checkout that a coding run left when it ended with its worker, as the run would
// have after a failure: the commit flow's commits come off the branch, and otherwise the unfinished work is
// kept as a commit on the task's branch and the checkout goes back to the branch that the run began on. A
// checkout that the operator has moved onto another branch since, or that has another repository now, is
// left as it is. The task log says what was done. False when the checkout could not be given back.
bool GiveBackEndedRunsCheckout(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                               const TaskLog& task_log);

}  // namespace qv::runner::coding
