#pragma once

#include "api/deps.h"

// The operator's routes for looking after repository memory: the redaction backfill, a paged list, the lint
// report with its dismissals, merging and invalidating; and the wake-up digest that agents read.
namespace qv::api::memory {

void RegisterOperations(Router& router, const Deps& deps);
void RegisterWakeDigest(Router& router, const Deps& deps);

}  // namespace qv::api::memory
