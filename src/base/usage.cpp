#include "base/usage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace qv {

std::optional<UsageAnswer> AnswerBareArguments(std::string_view program, std::string_view usage,
                                               const std::vector<std::string>& args,
                                               std::initializer_list<std::string_view> own) {
  if (args.empty()) return std::nullopt;
  const auto is_own = [&own](const std::string& arg) { return std::ranges::find(own, arg) != own.end(); };
  if (std::ranges::any_of(args, [](const std::string& arg) { return arg == "--help" || arg == "-h"; })) {
    return UsageAnswer{.Text = std::string(usage)};
  }
  if (args.size() == 1 && is_own(args.front())) return std::nullopt;
  // An own word given twice, or with another after it, is not one the program takes.
  const auto stranger = std::ranges::find_if_not(args, is_own);
  const std::string& unknown = stranger != args.end() ? *stranger : args[1];
  return UsageAnswer{.Text = fmt::format("{}: unknown argument {}\n\n{}", program, Quoted(unknown), usage),
                     .Code = kExitUsage,
                     .OnStderr = true};
}

}  // namespace qv
