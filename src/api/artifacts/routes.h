#pragma once

#include "api/deps.h"

// A task's artifacts: listed and read by the dashboard, filed by the agent while it runs.
namespace qv::api::artifacts {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::artifacts
