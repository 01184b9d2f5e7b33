#pragma once

#include "runner/invoke/call.h"
#include "runner/invoke/secrets.h"

namespace qv::runner {

// Gives the call the whole environment of its agent.
void PrepareEnvironment(AgentCall& call, const GrantedSecrets& secrets);

}  // namespace qv::runner
