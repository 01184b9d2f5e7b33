#pragma once

#include "api/deps.h"

// The scheduler's job table, the schedules and the history of their runs.
namespace qv::api::schedules {

// Adds nothing to a worker without a scheduler.
void Register(Router& router, const Deps& deps);

}  // namespace qv::api::schedules
