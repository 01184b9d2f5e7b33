#pragma once

#include "api/deps.h"

// The libraries that skills come from, and the incoming versions of their skills.
namespace qv::api::skilllibraries {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::skilllibraries
