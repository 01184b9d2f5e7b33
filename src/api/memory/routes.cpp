/*
 * Gathers the five groups of memory routes behind one call, handing the same router and
 * dependencies to each group in turn.
 */
#include "api/memory/routes.h"

#include "api/memory/lanes.h"
#include "api/memory/operations.h"
#include "api/memory/relationships.h"
#include "api/memory/writes.h"

namespace qv::api::memory {

void Register(Router& router, const Deps& deps) {
  RegisterReadLanes(router, deps);
  RegisterWakeDigest(router, deps);
  RegisterWrites(router, deps);
  RegisterRelationships(router, deps);
  RegisterOperations(router, deps);
}

}  // namespace qv::api::memory
