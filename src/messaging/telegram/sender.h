#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/config/settings.h"
#include "platform/httpx/client.h"
#include "platform/logging/logger.h"

namespace qv::telegram {

// The bot, and the one way to post a text into the operator's chat. Safe on any thread.
struct Sender {
  std::string APIBase{};  // Without a final "/".
  std::string Token{};
  std::string ChatID{};
  std::string InstanceName{};  // Tags every text unless it is blank.
  httpx::Client Client{10s};
  logging::Logger Log{};

  // The address of a method of the Bot API. It holds the token.
  std::string MethodURL(std::string_view method) const;

  // The text as Send posts it.
  std::string Tag(std::string_view text) const;

  // Posts Telegram Markdown, unescaped and unsplit, and says whether it was taken. A failure is logged.
  bool Send(const Context& ctx, std::string_view text) const;
};

// Also tells the redactor of the token, which need not have come from the vault.
Sender NewSender(const config::Settings& settings, logging::Logger log);

}  // namespace qv::telegram
