/*
 * Reports whether git, the host tokens, the commit identity and the two notification channels are
 * set up. Apart from the search for the git binary, the checks ask Installation::ValueSource where
 * a setting comes from and put that source, not the value, in the message. No token is tried out
 * here, so Ok means that a value is present. GitChecks and NotificationChecks return the results
 * in a fixed order, and whatever is absent gives a warning, not Missing.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "platform/endpoints.h"
#include "platform/proc/proc.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

SetupCheck GitBinaryCheck() {
  const Topic topic{"git_binary", "git"};
  if (const auto found = proc::LookPath("git")) return topic.Ok("installed at " + *found);
  return topic.Warn(
      "git is not installed or not on PATH — repositories cannot be cloned and tasks cannot run",
      fmt::format("Install Git ({}), then restart Quorvantelisk.", endpoints::kGitDownloads));
}

SetupCheck HostTokensCheck(const Installation& site) {
  std::vector<std::string> hosts;
  if (const auto source = site.ValueSource("GITEA_TOKEN")) {
    hosts.push_back(fmt::format("Gitea (from {})", *source));
    // Appends to the Gitea entry pushed just above, so it has to run before another host is added.
    // The result stays Ok, with the text "Gitea (from X) — but GITEA_URL is not set".
    if (!site.ValueSource("GITEA_URL")) hosts.back() += " — but GITEA_URL is not set";
  }
  if (const auto source = site.ValueSource("GITHUB_TOKEN"))
    hosts.push_back(fmt::format("GitHub (from {})", *source));
  if (const auto source = site.ValueSource("AZURE_DEVOPS_TOKEN")) {
    hosts.push_back(fmt::format("Azure DevOps (from {})", *source));
  }

  const Topic topic{"git_host", "Host tokens"};
  // One token of the three is enough for Ok; the warning needs all three to be absent.
  if (!hosts.empty()) return topic.Ok(Join(hosts, ", "));
  return topic.Warn(
      "no Gitea, GitHub or Azure DevOps token — pull requests cannot be opened",
      "Set a token for the host you use (a per-repo token on the repo overrides the global one). "
      "Skip this if every repo is a local folder — those never push.",
      "/settings");
}

SetupCheck IdentityCheck(const Installation& site) {
  const Topic topic{"git_identity", "Commit identity"};
  // One of the two alone counts the same as neither, and the message does not tell which one is
  // absent.
  if (site.ValueSource("GIT_USER_EMAIL") && site.ValueSource("GIT_USER_NAME")) {
    return topic.Ok("GIT_USER_EMAIL and GIT_USER_NAME are set");
  }
  return topic.Warn("GIT_USER_EMAIL / GIT_USER_NAME are not both set",
                    "Set them so agent commits are attributable; PR preflight's author check compares HEAD's "
                    "author against the configured email.",
                    "/settings");
}

SetupCheck TelegramCheck(const Installation& site) {
  const Topic topic{"telegram", "Telegram"};
  const auto token_source = site.ValueSource("TELEGRAM_BOT_TOKEN");
  if (!token_source) {
    return topic.Warn(
        "not configured",
        "Optional. Create a bot with @BotFather, set TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID, and "
        "you get task notifications plus /status, /approve, /cancel and /reply from your phone.",
        "/settings");
  }
  // Reached only with a bot token, so this is the half-configured case. It gets its own message
  // because the remedy differs: the bot exists and just the chat id has to be found.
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

Checks GitChecks(const Installation& site) {
  return {GitBinaryCheck(), HostTokensCheck(site), IdentityCheck(site)};
}

Checks NotificationChecks(const Installation& site) { return {TelegramCheck(site), DiscordCheck(site)}; }

}  // namespace qv::setup
