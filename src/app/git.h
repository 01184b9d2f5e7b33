#pragma once

#include "app/worker.h"
#include "gitops/ops.h"

namespace qv::app {

// Git operations that the worker owns. They lock repositories in its database, which it must have.
const gitops::Ops& NewGitOps(Worker& worker);

// Undoes what the agents of runs that ended with an earlier worker left in their repositories' git folders,
// before any git of this one runs there, then gives back the operator's checkouts that those runs left, and
// says so in the log and in each task's log.
void UndoWhatEndedRunsLeft(const Worker& worker);

}  // namespace qv::app
