/*
 * Handles one update from the bot's chat: a button press goes to the poller's callback handler,
 * and a message that parses as a command is run here or relayed to a crew member. HandleUpdate
 * decodes the raw parts, checks the chat, and picks RunHere or RunElsewhere by the command's
 * target. Both return the reply as text, and an empty one means that nothing is sent. No command
 * or callback is acted on before AuthorizedChat has accepted its chat.
 */
#include "messaging/telegram/updates.h"

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "messaging/telegram/command_line.h"
#include "messaging/telegram/markdown.h"

namespace qv::telegram::internal {
namespace {

struct Chat {
  json::Raw ID;  // A number, compared as it is written.

  static void Fields(auto& self, auto&& field) { field("id", self.ID); }
};

struct IncomingMessage {
  int64_t ID = 0;
  std::string Text;
  Chat From;

  static void Fields(auto& self, auto&& field) {
    field("message_id", self.ID);
    field("text", self.Text);
    field("chat", self.From);
  }
};

struct CallbackQuery {
  std::string ID;
  std::string Data;
  IncomingMessage Under;  // The message that bears the button.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("data", self.Data);
    field("message", self.Under);
  }
};

// Without a configured chat ID nothing is authorized; the first test keeps an empty setting from
// matching an empty ID.
bool AuthorizedChat(const Poller& poller, const Chat& chat) {
  return !poller.Sender.ChatID.empty() && poller.Sender.ChatID == chat.ID.Text;
}

// "/status" has no target and runs here, as does "/status@the_bot" in any letter case;
// "/status@other" goes to RunElsewhere. An empty `bot_username` matches nothing extra, since an
// empty target has been accepted already.
bool AddressedToUs(const Poller& poller, std::string_view bot_username, std::string_view target) {
  return target.empty() || EqualFold(target, bot_username) || EqualFold(target, poller.InstanceLabel);
}

std::string CrewHelp(const Context& ctx, Crew& crew) {
  const std::vector<std::string> members = crew.MemberNames(ctx);
  // Also guards front() below, which needs at least one member.
  if (members.empty()) return {};
  return fmt::format("\n\nCrew members reachable from here: {} — e.g. `/status@{}`.", CodeList(members),
                     members.front());
}

std::string RunHere(const Context& ctx, const Poller& poller, const CommandLine& line) {
  poller.Sender.Log.Info("Telegram command", {{"cmd", line.Command}, {"args", line.LoggedArgs()}});
  std::string reply = poller.Commands.DispatchSafe(ctx, line.Command, line.Args);
  // The crew list is only added to a help text that exists, so a silent "/help" stays silent.
  if (!reply.empty() && line.Command == "/help" && poller.Crew) reply += CrewHelp(ctx, *poller.Crew);
  return reply;
}

// Needs poller.Crew to be set; RunElsewhere has checked it.
std::string UnknownMember(const Context& ctx, const Poller& poller, const CommandLine& line) {
  const std::vector<std::string> members = poller.Crew->MemberNames(ctx);
  // Without a crew the command was for some other bot in the chat.
  if (members.empty()) return {};
  poller.Sender.Log.Info("Telegram command for unknown crew member",
                         {{"target", line.Target}, {"cmd", line.Command}});
  return fmt::format("No crew member is named `{}`. Members: {}.", line.Target, CodeList(members));
}

std::string RunElsewhere(const Context& ctx, const Poller& poller, const CommandLine& line) {
  if (!poller.Crew) return {};
  const logging::Logger& log = poller.Sender.Log;
  const auto [member, reply] = poller.Crew->Forward(ctx, line.Target, line.String());
  // Has to come before the general failure below, which would report a mistyped name as a failed
  // relay.
  if (reply.Is(kErrNoSuchMember)) return UnknownMember(ctx, poller, line);
  if (!reply) {
    log.Warn("Telegram command relay failed",
             {{"target", member}, {"cmd", line.Command}, {"err", reply.error()}});
    return fmt::format("🖥️ `{}`: could not run `{}` there — {}", member, line.Command, reply.error());
  }
  // The member ran the command but had nothing to say, so the chat gets no bare heading.
  if (reply->empty()) return {};
  log.Info("Telegram command relayed",
           {{"target", member}, {"cmd", line.Command}, {"args", line.LoggedArgs()}});
  return fmt::format("🖥️ `{}`\n{}", member, *reply);
}

void ForwardCallback(const Context& ctx, const Poller& poller, const json::Raw& raw) {
  const Result<CallbackQuery> query = json::Decode<CallbackQuery>(raw.Text);
  if (!query) return;
  // The chat is that of the message under the button, as the press itself is decoded without one.
  if (!AuthorizedChat(poller, query->Under.From)) {
    poller.Sender.Log.Warn("Ignoring callback from unauthorized chat");
  } else if (poller.HandleCallback) {
    poller.HandleCallback(ctx, query->ID, query->Data, query->Under.ID);
  } else {
    poller.Sender.Log.Debug("callback_query with no handler — ignored", {{"data", query->Data}});
  }
}

}  // namespace

void HandleUpdate(const Context& ctx, const Poller& poller, std::string_view bot_username,
                  const Update& update) {
  // A callback takes precedence: the message parts of the same update are then not looked at.
  if (!update.CallbackQuery.empty()) return ForwardCallback(ctx, poller, update.CallbackQuery);
  const Result<IncomingMessage> message =
      json::Decode<IncomingMessage>(Or(update.Message.Text, update.EditedMessage.Text));
  if (!message) return;
  // Parsed before the chat is checked, so ordinary talk in a foreign chat ends here and only
  // commands cause the warning below.
  const std::optional<CommandLine> line = CommandLine::Parse(message->Text);
  if (!line) return;
  if (!AuthorizedChat(poller, message->From)) {
    poller.Sender.Log.Warn("Ignoring command from unauthorized chat", {{"chat_id", message->From.ID.Text}});
    return;
  }
  const std::string reply = AddressedToUs(poller, bot_username, line->Target)
                                ? RunHere(ctx, poller, *line)
                                : RunElsewhere(ctx, poller, *line);
  if (!reply.empty()) poller.Sender.Send(ctx, reply);
}

}  // namespace qv::telegram::internal
