#pragma once

#include "app/worker.h"
#include "gitops/ops.h"

namespace qv::app {

// Git operations that the worker owns. They lock repositories in its database, which it must have.
const gitops::Ops& NewGitOps(Worker& worker);

}  // namespace qv::app
