#pragma once

#include <functional>

#include "app/worker.h"
#include "platform/queue/hooks.h"

namespace qv::app {

// Starts the queue consumer if it is enabled and there is a database. `start_runner` is called just before,
// and only with GO_LIGHT_TASKS; without its hooks every job ends for want of a runner.
void StartConsumer(Worker& worker, const std::function<queue::Hooks(Worker&)>& start_runner = {});

}  // namespace qv::app
