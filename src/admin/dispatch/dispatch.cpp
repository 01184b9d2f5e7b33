#include "admin/dispatch/dispatch.h"

#include <cstdlib>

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

void UsageIfAsked(const std::vector<std::string>& args, std::string_view usage) {
  if (!AsksForHelp(args)) return;
  Out(usage);
  Exit(kExitOK);
}

std::string CommandWord(const std::vector<std::string>& args, std::string_view usage) {
  UsageIfAsked(args, usage);
  if (args.empty()) {
    Err(usage);
    Exit(kExitUsage);
  }
  return args.front();
}

void UnknownCommand(std::string_view group, std::string_view word, std::string_view usage) {
  Errf("unknown {} command {}\n\n{}", group, Quoted(word), usage);
  Exit(kExitUsage);
}

std::string Indented(std::string_view json_text) {
  Result<std::string> indented = json::Indent(json_text);
  return (indented ? *indented : std::string(json_text)) + "\n";
}

}  // namespace qv::admin::dispatch
