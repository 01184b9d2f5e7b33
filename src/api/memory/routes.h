#pragma once

#include "api/deps.h"

// Repository memory over HTTP: the read lanes, the writes and feedback, relationships, the operator's upkeep
// and the wake-up digest.
namespace qv::api::memory {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::memory
