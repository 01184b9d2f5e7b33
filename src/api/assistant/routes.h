#pragma once

#include "api/deps.h"

// The Ask panel's chat: a streamed turn, what the panel may offer, and the end of a conversation.
namespace qv::api::assistant {

void Register(Router& router, const Deps& deps);

// The slash commands, which Register adds too.
void RegisterCommand(Router& router, const Deps& deps);

// The cards that the agent proposes and the operator's decisions on them.
void RegisterActions(Router& router, const Deps& deps);

}  // namespace qv::api::assistant
