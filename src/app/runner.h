#pragma once

#include "app/wiring.h"
#include "app/worker.h"
#include "platform/queue/hooks.h"

namespace qv::app {

// Builds the task runner of a worker that has a database, resumes its watches, and gives the hooks through
// which the queue consumer drives it.
queue::Hooks StartRunner(Worker& worker, const Wiring& wiring);

}  // namespace qv::app
