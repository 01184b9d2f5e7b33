#pragma once

#include <cstdint>

#include "base/context.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Call it whenever a task starts. Marks the earlier tasks that this one reworks, and gives it a kind of work
// unless it has one. The system LLM is asked in the background, and failures are only logged.
void EnsureWorkKind(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
