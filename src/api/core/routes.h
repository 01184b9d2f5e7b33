#pragma once

#include "api/deps.h"

// The routes about the worker itself: health, readiness, status, version, updates and elevation.
namespace qv::api::core {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::core
