#pragma once

#include "api/deps.h"
#include "assistant/chat/turn.h"

namespace qv::api::assistant {

// What a turn needs of the worker, the setup scan included.
chat::TurnDeps TurnDepsOf(const Deps& deps);

}  // namespace qv::api::assistant
