#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a program answers on its command line before it does anything else.
namespace qv {

// The exit code of a command line that the program does not take.
inline constexpr int kExitUsage = 2;

// A text for standard output or standard error, and the code to exit with.
struct UsageAnswer {
  std::string Text;
  int Code = 0;
  bool OnStderr = false;
};

// For a program that takes no arguments but the words in `own`, each alone, which it answers itself: nothing
// for no arguments or one of its own words; `usage` on standard output and code 0 when "--help" or "-h" is
// among the arguments; and for anything else "<program>: unknown argument <the one it does not take,
// quoted>", a blank line and `usage` on standard error, with kExitUsage.
std::optional<UsageAnswer> AnswerBareArguments(std::string_view program, std::string_view usage,
                                               const std::vector<std::string>& args,
                                               std::initializer_list<std::string_view> own = {});

}  // namespace qv
