#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/sync.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Call it whenever a task starts. Marks the earlier tasks that this one reworks, and gives it a kind of work
// unless it has one. The system LLM is asked in the background, and failures are only logged. With `start`,
// the background waits until that is set, for as long as its question may take at most, before it asks: the
// program that answers is started by a fork of the worker, which holds up the worker's other threads, so a
// run sets it where it waits on git itself.
void EnsureWorkKind(const Context& ctx, const Runner& runner, int64_t task_id,
                    std::shared_ptr<const Event> start = nullptr);

}  // namespace qv::runner
