#pragma once

#include "app/worker.h"
#include "scheduler/services.h"

namespace qv::app {

// Starts the scheduler if it is enabled and there is a database. The way to enqueue a task is added to
// `services` here.
void StartScheduler(Worker& worker, scheduler::Services services);

}  // namespace qv::app
