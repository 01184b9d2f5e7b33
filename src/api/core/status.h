#pragma once

#include "api/deps.h"

namespace qv::api::core {

// What the worker is doing: its mode, the pause flag, and the tasks that run or wait. `deps` must have a
// pool and a consumer.
Reply WorkerStatus(const Deps& deps, const Request& request);

}  // namespace qv::api::core
