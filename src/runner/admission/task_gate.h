#pragma once

#include <cstdint>

#include "base/context.h"
#include "platform/queue/hooks.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Whether a claimed job's task may start now: first its dependencies, then its repository. A task that has to
// wait shows the reason.
queue::GateDecision GateTask(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
