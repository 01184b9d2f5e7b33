/*
 * NotificationChecks reports on the two optional channels, Telegram and Discord, from the presence
 * of their settings alone; no message is sent to try them. An absent channel is a warning, not a
 * missing piece.
 */
#include <fmt/format.h>

#include "setup/sections.h"

namespace qv::setup {
namespace {

SetupCheck TelegramCheck(const Installation& site) {
  const Topic topic{"telegram", "Telegram"};
  const auto token_source = site.ValueSource("TELEGRAM_BOT_TOKEN");
  // The token is looked at first, so a chat id without a token still reads as not configured. The
  // next test then covers the half-finished setup, a token with nowhere to send to, which has its
  // own remedy. Past both tests `token_source` is set and can be dereferenced.
  if (!token_source) {
    return topic.Warn(
        "not configured",
        "Optional. Create a bot with @BotFather, set TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID, and "
        "you get task notifications plus /status, /approve, /cancel and /reply from your phone.",
        "/settings");
  }
  if (!site.ValueSource("TELEGRAM_CHAT_ID")) {
    return topic.Warn("bot token is set but TELEGRAM_CHAT_ID is not — nothing can be delivered",
                      "Message the bot once, then read the chat id from getUpdates and set TELEGRAM_CHAT_ID.",
                      "/settings");
  }
  return topic.Ok(fmt::format(
      "bot token (from {}) and chat id are set — lifecycle events and two-way commands work", *token_source));
}

SetupCheck DiscordCheck(const Installation& site) {
  const Topic topic{"discord", "Discord"};
  if (const auto source = site.ValueSource("DISCORD_WEBHOOK_URL")) {
    return topic.Ok(fmt::format("webhook set (from {})", *source));
  }
  return topic.Warn("not configured", "Optional. Paste a channel webhook URL into DISCORD_WEBHOOK_URL.",
                    "/settings");
}

}  // namespace

Checks NotificationChecks(const Installation& site) { return {TelegramCheck(site), DiscordCheck(site)}; }

}  // namespace qv::setup
