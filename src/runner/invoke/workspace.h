#pragma once

#include <string>
#include <vector>

#include "runner/invoke/call.h"

namespace qv::runner {

// The working folder, then the extra ones.
std::vector<std::string> WorkspaceRoots(const AgentInvocation& invocation);

// Warns of the folders that the agent's program, or its sandbox, will not be able to use.
void CheckWorkspace(const AgentCall& call);

}  // namespace qv::runner
