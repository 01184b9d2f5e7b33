#pragma once

#include <cstdint>

#include "base/context.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"

namespace qv::runner {

// Starts the repository's deploy command, detached, if it is to follow a successful coding run.
void RunPostTaskDeploy(const Context& ctx, const Runner& runner, int64_t repo_id, int64_t task_id,
                       const TaskLog& task_log);

}  // namespace qv::runner
