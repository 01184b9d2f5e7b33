#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/result.h"

namespace qv::runner {

// Asks the dashboard on this machine, which owns the insertion of jobs, to queue a task. Nothing is retried.
Status EnqueueViaWeb(const Context& ctx, int64_t task_id);

}  // namespace qv::runner
