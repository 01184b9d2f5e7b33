#pragma once

#include "api/deps.h"
#include "sessions/attribution.h"

// The agent programs' own session logs on this host: a group of list, tail, block and stop routes per
// program, the deletion of a finished session, and one stop route for any program.
namespace qv::api::sessions {

void Register(Router& router, const Deps& deps);

// The working-tree root and the root folder by which session logs are linked to tasks.
qv::sessions::EnrichDirs SessionEnrichDirs();

}  // namespace qv::api::sessions
