#include "messaging/telegram/testing.h"

#include <utility>

#include "base/collections.h"
#include "base/url.h"

namespace qv::test {

BotFake::BotFake() {
  const std::string bot = fmt::format("/bot{}/", kToken);
  http_.On("POST " + bot + "sendMessage", 200, R"({"ok": true})");
  http_.On("GET " + bot + "getMe", 200, R"({"ok": true, "result": {"username": "the_bot"}})");
  http_.On("GET " + bot + "getUpdates", [this](const httpapi::Request& request) -> httpapi::Reply {
    const json::Value update = TRY(updates_.Receive(request.Ctx));
    return httpapi::WriteJSON(200, {{"ok", true}, {"result", json::Array{update}}});
  });
}

config::Values BotFake::Settings() const {
  return {{"TELEGRAM_API_BASE", http_.URL("//")},
          {"TELEGRAM_BOT_TOKEN", std::string(kToken)},
          {"TELEGRAM_CHAT_ID", std::to_string(kChat)}};
}

telegram::Sender BotFake::Sender(logging::Logger log) const {
  return {.APIBase = http_.URL(),
          .Token = std::string(kToken),
          .ChatID = std::to_string(kChat),
          .Log = std::move(log)};
}

void BotFake::Push(json::Object update) {
  update.Set("update_id", ++last_id_);
  updates_.TrySend(std::move(update));
}

void BotFake::Say(std::string_view text, int64_t chat) {
  Push({{"message", json::Object{{"text", text}, {"chat", json::Object{{"id", chat}}}}}});
}

std::vector<std::string> BotFake::Texts(size_t count) const {
  return Transform(http_.Await(count, kSend), [](const RecordedRequest& request) {
    return url::Values::Parse(request.Body).Get("text");
  });
}

}  // namespace qv::test
