#pragma once

#include <string>
#include <string_view>

#include "gitops/local_settings.h"
#include "gitops/ops.h"

// The agent as an author, for this package's own use. A blank name or address would make git refuse every
// commit, so what is not configured is left to git's own configuration.
namespace qv::gitops {

// `args` behind the options that give this one command the agent's identity.
Args AsAgent(const Ops& ops, const Args& args);

// The keys of the agent's identity, for a LocalSettings that ConfigureAgentIdentity is given.
inline constexpr std::string_view kIdentityKeys = R"(user\.(email|name))";

// Writes the agent's identity to the configuration of a checkout, where it differs from what the
// configuration holds. Failures are ignored.
void ConfigureAgentIdentity(const Context& ctx, const Ops& ops, std::string_view checkout);
// The same where `found`, a reading of the checkout's configuration with kIdentityKeys, tells what it holds;
// it takes note of what is written.
void ConfigureAgentIdentity(const Context& ctx, const Ops& ops, std::string_view checkout,
                            LocalSettings& found);

// Whether git failed because it does not know who is committing.
bool LacksIdentity(const GitResult& result);

std::string AgentCommitMessage(std::string_view task_key, std::string_view subject);

}  // namespace qv::gitops
