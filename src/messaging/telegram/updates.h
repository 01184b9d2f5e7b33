#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "messaging/telegram/poller.h"

// What the poller does with what it reads. Private to the package.
namespace qv::telegram::internal {

// Its parts stay raw, so that one that cannot be read does not hold up the others for ever.
struct Update {
  int64_t ID = 0;
  json::Raw Message;
  json::Raw EditedMessage;
  json::Raw CallbackQuery;

  static void Fields(auto& self, auto&& field) {
    field("update_id", self.ID);
    field("message", self.Message);
    field("edited_message", self.EditedMessage);
    field("callback_query", self.CallbackQuery);
  }
};

// Runs or relays a command and sends the reply, or hands a button press on. `bot_username` may be empty.
void HandleUpdate(const Context& ctx, const Poller& poller, std::string_view bot_username,
                  const Update& update);

}  // namespace qv::telegram::internal
