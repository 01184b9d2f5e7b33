#include "os/command_line.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"

namespace qv::os {
namespace {

// cmd.exe has no escape for "%" on a command line. Following it with an empty slice of a variable
// that always exists keeps it from pairing up with a later "%".
constexpr std::string_view kInertPercent = "%%cd:~,%";

// How a quoted argument spells the two characters that are special to one reader or the other.
struct Spelling {
  std::string_view Quote;
  std::string_view Percent;
};
constexpr Spelling kForProgram{.Quote = "\\\"", .Percent = "%"};
// A doubled quote leaves cmd.exe inside the quoted stretch; it knows nothing of backslashes.
constexpr Spelling kForBatch{.Quote = "\"\"", .Percent = kInertPercent};

// Backslashes are literal except in front of a quote, where the C runtime halves them.
std::string Enclosed(std::string_view argument, const Spelling& spelling) {
  std::string text = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '"') {
      text.append(backslashes, '\\').append(spelling.Quote);
    } else if (c == '%') {
      text += spelling.Percent;
    } else {
      text += c;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return text.append(backslashes, '\\') + '"';
}

bool IsPlainForBatch(std::string_view argument) {
  return !argument.empty() && std::ranges::all_of(argument, [](char c) {
    return ascii::IsAlnum(c) || std::string_view("+-./:_\\").contains(c);
  });
}

}  // namespace

std::string WindowsCommandLine(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    // Git for Windows' shell tools also expand wildcards and single quotes outside double quotes.
    const bool plain = !argument.empty() && argument.find_first_of(" \t\n\r\v\"'*?[{") == std::string::npos;
    line += plain ? argument : Enclosed(argument, kForProgram);
  }
  return line;
}

bool IsBatchFile(std::string_view path) {
  // Windows drops dots and blanks from the end of a file name.
  path = TrimRight(path, ". ");
  return EndsWithFold(path, ".cmd") || EndsWithFold(path, ".bat");
}

Result<std::string> BatchCommandLine(std::span<const std::string> argv) {
  if (argv.empty() || argv.front().contains('"')) return Errorf("not the name of a batch file");
  // Extensions on for kInertPercent, "!" expansion off, no AutoRun commands, outer quotes dropped.
  std::string line = "cmd.exe /e:ON /v:OFF /d /s /c \"";
  for (const std::string& argument : argv) {
    if (argument.find_first_of("\r\n") != std::string::npos) {
      return Errorf("an argument with a line break cannot be passed to the batch file {}", argv.front());
    }
    const bool is_script = &argument == argv.data();
    if (!is_script) line += ' ';
    line += !is_script && IsPlainForBatch(argument) ? argument : Enclosed(argument, kForBatch);
  }
  return line + '"';
}

}  // namespace qv::os
