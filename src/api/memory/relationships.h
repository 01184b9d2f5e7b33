#pragma once

#include "api/deps.h"

// The routes that list, record and invalidate a repository's relationships: typed edges to another
// registered repository or to a named component.
namespace qv::api::memory {

void RegisterRelationships(Router& router, const Deps& deps);

}  // namespace qv::api::memory
