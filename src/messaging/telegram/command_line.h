#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::telegram {

// What the operator typed: "/Reply@laptop AB-1 go on".
struct CommandLine {
  std::string Command;  // In lower case, with its "/".
  std::string Target;   // The name after "@", if any.
  std::vector<std::string> Args;

  // Nothing for a text that does not begin with "/".
  static std::optional<CommandLine> Parse(std::string_view text);

  // The command and its arguments, without the target.
  std::string String() const;

  // The arguments with known secrets hidden.
  std::vector<std::string> LoggedArgs() const;
};

}  // namespace qv::telegram
