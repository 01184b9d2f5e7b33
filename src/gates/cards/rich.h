#pragma once

#include <string>

#include "base/context.h"
#include "messaging/notify/events.h"
#include "messaging/notify/telegram_backend.h"

// The richer Telegram cards of a task's outcome, a model switch and a review hand-off.
namespace qv::cards {

std::string RenderTaskSuccess(const Context& ctx, const notify::TaskSuccess& event);
std::string RenderTaskFailed(const notify::TaskFailed& event);
std::string RenderModelSwitch(const notify::ModelSwitch& event);
std::string RenderReviewHandoff(const notify::ReviewHandoff& event);

// Sends the cards above in place of the dispatcher's plain text. Each says whether Telegram took its card;
// without a bot token nothing is sent and the notice counts as sent.
class RichTelegram final : public notify::RichTelegram {
 public:
  bool ModelSwitch(const Context& ctx, const notify::ModelSwitch& event) const override;
  bool ReviewHandoff(const Context& ctx, const notify::ReviewHandoff& event) const override;
  bool TaskFailed(const Context& ctx, const notify::TaskFailed& event) const override;
  bool TaskSuccess(const Context& ctx, const notify::TaskSuccess& event) const override;
};

}  // namespace qv::cards
