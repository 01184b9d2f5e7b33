/*
 * Provides the argument parsing, help and output that the admin commands share. SplitFlags reads a
 * command's flags, while AnswerArguments tests the same raw arguments against a Syntax and returns
 * the text to print instead of running the command. For a group, GroupHelp derives each word's
 * usage from the group's one usage text, so that text is both shown and parsed. Failures go
 * through Err and then Exit, which does not return; several functions here depend on that.
 */
#include "admin/dispatch/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "base/json.h"
#include "base/text.h"
#include "os/stdio.h"

namespace qv::admin::dispatch {
namespace {

constexpr size_t kStdinLineLimit = 64 * 1024;

}  // namespace

bool Args::Switch(std::string_view name) const {
  const auto found = Flags.find(name);
  return found != Flags.end() && !found->second.empty();
}

std::string Args::Value(std::string_view name) const {
  const auto found = Flags.find(name);
  return found == Flags.end() ? std::string() : found->second;
}

// A value is never taken from the next argument: "--name value" gives the flag "1" and a
// positional. The split is at the first equals sign, so "--a=b=c" gives "a" the value "b=c".
// Single-dash words are positionals.
Args SplitFlags(const std::vector<std::string>& args) {
  Args split;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || !arg.starts_with("--")) {
      split.Positionals.push_back(arg);
      continue;
    }
    const std::string_view rest = std::string_view(arg).substr(2);
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) {
      split.Flags.insert_or_assign(std::string(rest), "1");
    } else {
      split.Flags.insert_or_assign(std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1)));
    }
  }
  return split;
}

void Out(std::string_view text) { os::Stdout().Write(text).Ignore(); }
void Err(std::string_view text) { os::Stderr().Write(text).Ignore(); }

// _Exit runs no destructors or atexit handlers and need not flush C streams, so a caller must
// finish its own cleanup first.
void Exit(int code) { std::_Exit(code); }

void Fatal(const Error& error) { Fatal(error.Message()); }

void Fatal(std::string_view message) {
  Errf("error: {}\n", message);
  Exit(kExitFailed);
}

std::string ReadStdinLine() {
  Result<std::string> read = os::Stdin().ReadAll(kStdinLineLimit);
  if (!read) Fatal(read.error());
  return std::string(Trim(*read));
}

Result<std::string> ReadStdinAll() { return os::Stdin().ReadAll(); }

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Result<std::string> ReadHiddenLine() {
  Result<std::string> line = os::ReadInputLine(os::Echo::kOff);
  // With echo off the user's Enter does not show. The line end is written before the result is
  // tested, so an error message also starts on a line of its own.
  if (os::IsTerminal(os::Stdin())) Err("\n");
  if (!line) return line.error();
  return WithoutLineEnd(std::move(*line));
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

std::string CommandWord(const std::vector<std::string>& args, std::string_view usage) {
  if (args.empty()) {
    Err(usage);
    Exit(kExitUsage);
  }
  // Reached with at least one argument, because Exit above does not return.
  return args.front();
}

namespace {

// The lines of a text, each without its line end.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b". The views point into
  // the given text, and GroupHelp computes an offset from them.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

size_t Indent(std::string_view line) {
  const size_t text = line.find_first_not_of(' ');
  return text == std::string_view::npos ? line.size() : text;
}

// One word's usage from its entry: the synopsis after the group's name, the description in the column where
// the entry has it, the lines that continue the entry, and the group's notes.
std::string WordUsage(std::string_view group, const std::vector<std::string_view>& entry,
                      std::string_view notes) {
  const std::string_view first = entry.front().substr(2);
  // Two spaces in a row end the synopsis, so it may contain single ones. In "provision --stdin |
  // --local  create" the gap is at 27 and the description at 29. It is then printed after 29 + 2 =
  // 31 spaces, where the unstripped entry had it and its continuation lines begin.
  const size_t gap = first.find("  ");
  std::string usage = fmt::format("usage: quorvantelisk-admin {} {}\n", group, first.substr(0, gap));
  if (gap != std::string_view::npos) {
    const size_t column = first.find_first_not_of(' ', gap);
    if (column != std::string_view::npos) {
      usage += fmt::format("{}{}\n", std::string(column + 2, ' '), first.substr(column));
    }
  }
  for (size_t i = 1; i < entry.size(); ++i) usage += fmt::format("{}\n", entry[i]);
  if (!notes.empty()) usage += fmt::format("\n{}", notes);
  return usage;
}

}  // namespace

Help GroupHelp(std::string_view group, std::string_view usage,
               const std::vector<std::pair<std::string_view, Syntax>>& takes) {
  // Usage is a view, so the group's text must outlive the returned Help; each word's usage is a
  // string of its own.
  Help help{.Usage = usage, .Group = true};
  // The header, a blank line, the entries up to the next blank line, and the notes after that.
  const std::vector<std::string_view> lines = Lines(usage);
  size_t start = 0;
  while (start < lines.size() && !lines[start].empty()) ++start;
  size_t end = start + 1;
  while (end < lines.size() && !lines[end].empty()) ++end;
  std::string_view notes;
  // The lines are views into usage, so the pointer difference is the offset of the first note.
  // Taking the rest from there keeps later blank lines and the final line end.
  if (end + 1 < lines.size()) notes = usage.substr(static_cast<size_t>(lines[end + 1].data() - usage.data()));
  std::vector<std::vector<std::string_view>> entries;
  for (size_t i = start + 1; i < end; ++i) {
    // Exactly two spaces open an entry. A line indented otherwise joins the entry before it, or is
    // dropped when there is none yet.
    if (Indent(lines[i]) == 2) entries.emplace_back();
    if (!entries.empty()) entries.back().push_back(lines[i]);
  }
  for (const std::vector<std::string_view>& entry : entries) {
    const std::string_view first = entry.front().substr(2);
    Word word{.Name = std::string(first.substr(0, first.find(' '))), .Usage = WordUsage(group, entry, notes)};
    const auto given =
        std::ranges::find(takes, std::string_view(word.Name), &std::pair<std::string_view, Syntax>::first);
    if (given != takes.end()) word.Takes = given->second;
    help.Words.push_back(std::move(word));
  }
  return help;
}

std::optional<HelpAnswer> AnswerHelp(const Help& help, const std::vector<std::string>& args) {
  if (!AsksForHelp(args)) return std::nullopt;
  if (!help.Group) return HelpAnswer{.Text = std::string(help.Usage)};
  if (!args.empty()) {
    for (const Word& word : help.Words) {
      // The word counts only as the first argument: "check --help" finds it, "--help check" falls
      // through to the group's usage.
      if (word.Name == args.front()) return HelpAnswer{.Text = word.Usage};
    }
  }
  return HelpAnswer{.Text = std::string(help.Usage), .Code = kExitUsage, .OnStderr = true};
}

namespace {

// Why `args` are not what `syntax` takes, or nothing when they are.
std::optional<std::string> Refusal(const Syntax& syntax, std::span<const std::string> args) {
  size_t positionals = 0;
  for (const std::string& arg : args) {
    // The same test for a flag as in SplitFlags; the two must agree, or a command would read
    // arguments differently from how they were checked here.
    if (arg.size() >= 2 && arg.starts_with("--")) {
      const std::string_view rest = std::string_view(arg).substr(2);
      // With WholeWords, "--x=1" is looked up as "x=1" and so refused even where "x" is listed.
      const std::string_view name = syntax.WholeWords ? rest : rest.substr(0, rest.find('='));
      if (std::ranges::find(syntax.Flags, name) == syntax.Flags.end()) {
        return fmt::format("unknown flag {}", Quoted(arg));
      }
    } else if (++positionals > syntax.Positionals) {
      return fmt::format("unexpected argument {}", Quoted(arg));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<HelpAnswer> AnswerArguments(std::string_view command, const Help& help,
                                          const std::vector<std::string>& args) {
  // Help comes first, so a request for it is answered even beside an unknown flag.
  if (std::optional<HelpAnswer> asked = AnswerHelp(help, args)) return asked;
  std::string name(command);
  std::string_view usage = help.Usage;
  const Syntax* takes = &help.Takes;
  std::span<const std::string> rest = args;
  if (!help.Words.empty()) {
    if (args.empty()) return std::nullopt;
    const auto word = std::ranges::find(help.Words, args.front(), &Word::Name);
    if (word == help.Words.end()) return std::nullopt;
    name += " " + word->Name;
    usage = word->Usage;
    takes = &word->Takes;
    // The word itself must not count as a positional of its own command.
    rest = rest.subspan(1);
  }
  const std::optional<std::string> refused = Refusal(*takes, rest);
  if (!refused) return std::nullopt;
  return HelpAnswer{
      .Text = fmt::format("{}: {}\n\n{}", name, *refused, usage), .Code = kExitUsage, .OnStderr = true};
}

void Answer(const HelpAnswer& answer) { Exit(os::Answer(answer)); }

void UnknownCommand(std::string_view group, std::string_view word, std::string_view usage) {
  Errf("unknown {} command {}\n\n{}", group, Quoted(word), usage);
  Exit(kExitUsage);
}

std::string Indented(std::string_view json_text) {
  Result<std::string> indented = json::Indent(json_text);
  // Text that cannot be indented is returned as given, so the result is still printed.
  return (indented ? *indented : std::string(json_text)) + "\n";
}

}  // namespace qv::admin::dispatch
