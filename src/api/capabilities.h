#pragma once

#include <memory>

#include "assistant/chat/turn.h"
#include "sessions/usage.h"

namespace qv::api {

// What the worker's start-up plugs into the handlers. A member is empty when the build has none.
struct Capabilities {
  // The Ask assistant's engine for turns with tools; without it the assistant answers by chat.
  std::shared_ptr<const chat::AssistantEngine> Assistant;
  // How close the agent programs' subscriptions are to their limits, shown beside session lists and by
  // /usage.
  std::shared_ptr<const sessions::UsageLimits> Usage;
};

}  // namespace qv::api
