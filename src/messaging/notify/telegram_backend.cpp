/*
 * Sends four kinds of event through the rich renderer and falls back on the plain text of the base
 * class. Each of the four methods asks SendRich first, and an empty answer from it means that the
 * plain text must go out.
 */
#include "messaging/notify/telegram_backend.h"

#include <functional>
#include <optional>
#include <utility>

#include "os/crash.h"

namespace qv::notify {
namespace {

// Nothing when the event is left to the plain text.
template <class Render, class Notice>
std::optional<bool> SendRich(const Context& ctx, const RichTelegram* rich, const logging::Logger& log,
                             Render render, const Notice& notice) {
  // Stays empty without a renderer or when it crashes before it answers. A false from the renderer
  // is an answer as well: it goes back to the caller, and no plain text follows.
  std::optional<bool> sent;
  if (rich == nullptr) return sent;
  if (const auto crash = os::CatchCrash([&] { sent = (rich->*render)(ctx, notice); })) {
    log.Error("telegram_kelm renderer failed — falling back to text", {{"recover", crash->What}});
  }
  return sent;
}

}  // namespace

// The base is initialised before the members, so bind_front copies the sender while it is still
// whole, and only then is it moved into sender_.
TelegramBackend::TelegramBackend(telegram::Sender sender, std::shared_ptr<const RichTelegram> rich)
    : PlainText(std::bind_front(&telegram::Sender::Send, sender)),
      sender_(std::move(sender)),
      rich_(std::move(rich)) {}

bool TelegramBackend::SendModelSwitch(const Context& ctx, const ModelSwitch& event) const {
  const auto sent = SendRich(ctx, rich_.get(), sender_.Log, &RichTelegram::ModelSwitch, event);
  // The first test asks whether there is an answer, the second value is the answer itself.
  return sent ? *sent : PlainText::SendModelSwitch(ctx, event);
}

bool TelegramBackend::SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const {
  const auto sent = SendRich(ctx, rich_.get(), sender_.Log, &RichTelegram::ReviewHandoff, event);
  return sent ? *sent : PlainText::SendReviewHandoff(ctx, event);
}

bool TelegramBackend::SendTaskFailed(const Context& ctx, const TaskFailed& event) const {
  const auto sent = SendRich(ctx, rich_.get(), sender_.Log, &RichTelegram::TaskFailed, event);
  return sent ? *sent : PlainText::SendTaskFailed(ctx, event);
}

bool TelegramBackend::SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const {
  const auto sent = SendRich(ctx, rich_.get(), sender_.Log, &RichTelegram::TaskSuccess, event);
  return sent ? *sent : PlainText::SendTaskSuccess(ctx, event);
}

}  // namespace qv::notify
