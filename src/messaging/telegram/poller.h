#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "messaging/telegram/commands.h"
#include "messaging/telegram/crew.h"
#include "messaging/telegram/sender.h"

namespace qv::telegram {

// Takes the press of an inline button, and answers it on the Bot API.
using CallbackHandler = std::function<void(const Context& ctx, std::string_view callback_id,
                                           std::string_view data, int64_t message_id)>;

// The operator's command channel: reads the bot's updates and acts on those from the configured chat. It
// stands by while a member of the crew reads the bot, and logs through the sender.
struct Poller {
  telegram::Sender Sender{};
  telegram::Commands Commands{};
  CallbackHandler HandleCallback{};  // May be empty.
  std::string InstanceLabel{};
  std::shared_ptr<telegram::Crew> Crew{};  // Null for a lone instance.

  // Returns when the context ends, the token is rejected or the Bot API's address is unusable.
  void Run(const Context& ctx) const;
};

}  // namespace qv::telegram
