/*
 * Splits a message into a lower-cased command, an optional target and its arguments, and joins the
 * command up again without the target.
 */
#include "messaging/telegram/command_line.h"

#include <span>

#include "base/text.h"
#include "vault/redactor.h"

namespace qv::telegram {

std::optional<CommandLine> CommandLine::Parse(std::string_view text) {
  const std::vector<std::string_view> words = Fields(text);
  if (words.empty() || !words.front().starts_with('/')) return std::nullopt;
  // Only the first word is cut, so an "@" in an argument stays there.
  const auto [command, target, found] = Cut(words.front(), "@");
  return CommandLine{ToLower(command), std::string(target), ToStrings(std::span(words).subspan(1))};
}

std::string CommandLine::String() const { return Args.empty() ? Command : Command + ' ' + Join(Args, " "); }

std::vector<std::string> CommandLine::LoggedArgs() const {
  return Fields(vault::Redact(Join(Args, " ")).Text);
}

}  // namespace qv::telegram
