#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/worker.h"
#include "messaging/notify/dispatcher.h"
#include "messaging/notify/telegram_backend.h"

// How the worker and its operator talk to each other.
namespace qv::app {

// Handles the press of an inline button under a message in the operator's chat.
class TelegramCallback {
 public:
  virtual ~TelegramCallback() = default;

  virtual void HandleCallback(const Context& ctx, db::Pool& pool, std::string_view callback_id,
                              std::string_view data, int64_t message_id) const = 0;
};

// Posts Markdown into the operator's chat, if there is a bot.
notify::TextSender NewTextSender(const Worker& worker);

// The task runner's dispatcher: Telegram, Discord and A2A push.
notify::Dispatcher NewDispatcher(const Worker& worker,
                                 std::shared_ptr<const notify::RichTelegram> rich = nullptr);

// With a bot token, adds the route on which the crew relays commands to this worker.
void AddCrewRelay(Worker& worker);

// With a bot token, and unless it is switched off, takes the operator's commands until the worker closes.
void StartTelegramPolling(Worker& worker, std::shared_ptr<const TelegramCallback> callback = nullptr);

}  // namespace qv::app
