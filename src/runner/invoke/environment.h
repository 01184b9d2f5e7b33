#pragma once

#include "runner/invoke/call.h"
#include "runner/invoke/secrets.h"

namespace qv::runner {

// Whether the agent is given the worker's address: a task's, which has lanes to call or hidden secrets.
bool CallsTheWorker(const AgentCall& call, const GrantedSecrets& secrets);

// Gives the call the whole environment of its agent.
void PrepareEnvironment(AgentCall& call, const GrantedSecrets& secrets);

}  // namespace qv::runner
