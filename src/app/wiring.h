#pragma once

#include <memory>

#include "app/messaging.h"
#include "messaging/notify/telegram_backend.h"
#include "runner/core/seams.h"

namespace qv::app {

// What the higher areas supply to the lower ones.
struct Wiring {
  runner::Capabilities RunnerCaps;
  std::shared_ptr<const notify::RichTelegram> Rich;  // The cards of outcomes.
  std::shared_ptr<const TelegramCallback> Callback;  // The presses of their buttons.
};

Wiring Wire();

}  // namespace qv::app
