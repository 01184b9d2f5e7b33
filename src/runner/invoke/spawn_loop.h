#pragma once

#include "backends/vendors/result.h"
#include "runner/invoke/call.h"

namespace qv::runner {

// Runs a prepared call's program, and again after a pause while its provider asks to slow down.
vendors::AgentResult RunSpawnLoop(AgentCall& call);

}  // namespace qv::runner
