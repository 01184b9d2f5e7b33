#pragma once

#include "api/deps.h"

// The operator's inbox of side-effect decision points, the gate an agent raises before such an action, and
// engineering decisions recorded into a repository's memory.
namespace qv::api::decisions {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::decisions
