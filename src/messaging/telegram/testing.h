#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "messaging/telegram/sender.h"
#include "platform/config/config.h"
#include "support/http_fake.h"

namespace qv::test {

// The Bot API on loopback, for the bot "the_bot". A poll waits until an update is pushed, and gets it once.
class BotFake {
 public:
  static constexpr std::string_view kToken = "123456:fake-bot-token";
  static constexpr int64_t kChat = -1001;
  static constexpr std::string_view kPoll = "GET /{bot}/getUpdates";
  static constexpr std::string_view kSend = "POST /{bot}/sendMessage";

  BotFake();

  HttpFake& Http() { return http_; }
  config::Values Settings() const;
  telegram::Sender Sender(logging::Logger log) const;

  // Updates are numbered from 1.
  void Push(json::Object update);
  void Say(std::string_view text, int64_t chat = kChat);

  // The texts that were posted, once there are at least `count`.
  std::vector<std::string> Texts(size_t count = 0) const;

 private:
  Channel<json::Object> updates_{64};
  int64_t last_id_ = 0;
  HttpFake http_;
};

}  // namespace qv::test
