#pragma once

#include <memory>

#include "api/capabilities.h"
#include "app/messaging.h"
#include "messaging/notify/telegram_backend.h"
#include "runner/core/seams.h"

namespace qv::corpus {
class Indexer;
}
namespace qv::api::decisions {
struct Gate;
}
namespace qv::sessions {
class Redactor;
}

namespace qv::app {

// What the higher areas supply to the lower ones.
struct Wiring {
  runner::Capabilities RunnerCaps;
  std::shared_ptr<const notify::RichTelegram> Rich;  // The cards of outcomes.
  std::shared_ptr<const TelegramCallback> Callback;  // The presses of their buttons.
  std::shared_ptr<corpus::Indexer> Corpus;  // Shared by the corpus routes and the re-index after a run.
  std::shared_ptr<const api::decisions::Gate>
      DecisionGate;               // The side-effect gate behind the decision routes.
  api::Capabilities HandlerCaps;  // The handlers' Deps.Caps.
  std::shared_ptr<const sessions::Redactor> SessionRedactor;  // What the session browser masks with.
};

Wiring Wire();

}  // namespace qv::app
