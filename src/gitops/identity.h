#pragma once

#include <string>
#include <string_view>

#include "gitops/ops.h"

// The agent as an author, for this package's own use. A blank name or address would make git refuse every
// commit, so what is not configured is left to git's own configuration.
namespace qv::gitops {

// `args` behind the options that give this one command the agent's identity.
Args AsAgent(const Ops& ops, const Args& args);

// Writes the agent's identity to the configuration of a checkout. Failures are ignored.
void ConfigureAgentIdentity(const Context& ctx, const Ops& ops, std::string_view checkout);

// Whether git failed because it does not know who is committing.
bool LacksIdentity(const GitResult& result);

std::string AgentCommitMessage(std::string_view task_key, std::string_view subject);

}  // namespace qv::gitops
