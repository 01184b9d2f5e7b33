#pragma once

#include "api/deps.h"

// The routes about the worker itself: health, status, version, elevation and the models it can use.
namespace qv::api::core {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::core
