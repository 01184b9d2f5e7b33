#pragma once

#include <cstdint>

#include "base/context.h"
#include "runner/core/runner.h"

// Work that must wait until a task's queue job has ended, such as queueing the same task again.
namespace qv::runner {

// A task has one hook: a later one replaces the earlier.
void DeferAfterJob(const Runner& runner, int64_t task_id, AfterJobHook hook);

// Files the workflow seam's AfterRun. Every run that ends its task as "test" or "failed" does so.
void DeferWorkflowGate(const Runner& runner, int64_t task_id, bool success);

// Runs the task's hook, if it has one, and forgets it.
void RunAfterJob(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
