#include "messaging/telegram/sender.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "vault/redactor.h"

namespace qv::telegram {

Sender NewSender(const config::Settings& settings, logging::Logger log) {
  vault::RegisterNamed("TELEGRAM_BOT_TOKEN", settings.TelegramBotToken);
  return {.APIBase = std::string(TrimRight(settings.TelegramAPIBase, "/")),
          .Token = settings.TelegramBotToken,
          .ChatID = settings.TelegramChatID,
          .InstanceName = settings.InstanceName,
          .Log = std::move(log)};
}

std::string Sender::MethodURL(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", APIBase, Token, method);
}

std::string Sender::Tag(std::string_view text) const {
  const std::string_view name = Trim(InstanceName);
  return name.empty() ? std::string(text) : fmt::format("`[{}]` {}", name, text);
}

bool Sender::Send(const Context& ctx, std::string_view text) const {
  if (Token.empty()) {
    Log.Debug("Telegram token not configured, skipping message");
    return false;
  }
  // The service refuses invalid UTF-8, and a notice may quote whatever an agent printed.
  std::string form =
      url::Values{{"chat_id", ChatID}, {"parse_mode", "Markdown"}, {"text", utf8::Repair(Tag(text))}}
          .Encode();
  const Result<httpx::Stream> answer = Client.Open(
      ctx, httpx::Post(MethodURL("sendMessage"), "application/x-www-form-urlencoded", std::move(form)));
  if (!answer) {
    if (!answer.Is(httpx::kErrInvalidRequest)) Log.Error("Telegram send error", {{"err", answer.error()}});
    return false;
  }
  if (answer->Status != 200) Log.Warn("Telegram sendMessage failed", {{"status", answer->Status}});
  return answer->Status == 200;
}

}  // namespace qv::telegram
