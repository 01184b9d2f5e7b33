#pragma once

#include "api/deps.h"

// The routes through which agents, by task key, and the operator's console, by repository id, write notes
// and facts into repository memory, give feedback on what they recalled, and invalidate a fact.
namespace qv::api::memory {

void RegisterWrites(Router& router, const Deps& deps);

}  // namespace qv::api::memory
