#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/backend.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The Ask panel's slash commands: each runs on the worker's host and answers with one Markdown text. They
// work on the vendor of the Ask model choice.
namespace qv::commands {

// Stands for a hidden value in every reply.
inline constexpr std::string_view kMask = "••••";

struct CommandDeps {
  db::Pool* Pool = nullptr;
  logging::Logger Log;
  // The vendor's quota state, or nothing when there is no source for it.
  std::function<std::optional<json::Object>(const Context& ctx, std::string_view vendor)> Usage;
  // The /backup and /restore reply.
  std::function<std::string(bool restore)> Backup;
};

struct Answer {
  bool OK = false;
  std::string Vendor;
  std::string Markdown;

  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("vendor", self.Vendor);
    field("markdown", self.Markdown);
  }
};

enum class CommandKind { kMCP, kUsage, kConfig, kBackup, kSkill, kUnknown };

struct Command {
  std::string_view Word;
  CommandKind Kind;
};

// Every word that RunCommand knows, lower-case and without its "/", other names of one command included.
inline constexpr Command kCommands[] = {
    {"mcp", CommandKind::kMCP},         {"usage", CommandKind::kUsage},   {"config", CommandKind::kConfig},
    {"settings", CommandKind::kConfig}, {"backup", CommandKind::kBackup}, {"backups", CommandKind::kBackup},
    {"restore", CommandKind::kBackup},  {"skill", CommandKind::kSkill},   {"skills", CommandKind::kSkill},
};

constexpr CommandKind KindOf(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.Word == word) return command.Kind;
  }
  return CommandKind::kUnknown;
}

// Stands for no upper bound on a subcommand's arguments.
inline constexpr size_t kAnyArgs = static_cast<size_t>(-1);

// A word that may follow a command's, and how many arguments the subcommand takes after it.
struct Subcommand {
  CommandKind Kind;
  std::string_view Word;  // Lower-case, as typed.
  std::string_view Name;  // The subcommand that the word stands for.
  size_t MinArgs = 0;
  size_t MaxArgs = kAnyArgs;

  constexpr bool Takes(size_t args) const { return args >= MinArgs && args <= MaxArgs; }
};

// Every subcommand that RunCommand knows. A command of a kind that has none here reads no arguments.
inline constexpr Subcommand kSubcommands[] = {
    {CommandKind::kMCP, "list", "list"},
    {CommandKind::kMCP, "ls", "list"},
    {CommandKind::kMCP, "get", "get", 1, 1},
    {CommandKind::kMCP, "show", "get", 1, 1},
    {CommandKind::kMCP, "remove", "remove", 1, 1},
    {CommandKind::kMCP, "rm", "remove", 1, 1},
    {CommandKind::kMCP, "delete", "remove", 1, 1},
    {CommandKind::kMCP, "add", "add", 2},
    {CommandKind::kMCP, "connect", "add", 2},
    {CommandKind::kMCP, "ask", "ask", 2},
    {CommandKind::kMCP, "query", "ask", 2},
    {CommandKind::kMCP, "help", "help"},
    {CommandKind::kConfig, "show", "show"},
    {CommandKind::kConfig, "list", "show"},
    {CommandKind::kConfig, "get", "show"},
    {CommandKind::kConfig, "set", "set", 2},
    {CommandKind::kConfig, "unset", "unset", 1, 1},
    {CommandKind::kConfig, "remove", "unset", 1, 1},
    {CommandKind::kConfig, "delete", "unset", 1, 1},
    {CommandKind::kConfig, "help", "help"},
    {CommandKind::kSkill, "list", "list"},
    {CommandKind::kSkill, "ls", "list"},
    {CommandKind::kSkill, "search", "list"},
    {CommandKind::kSkill, "show", "show", 1},
    {CommandKind::kSkill, "run", "run", 1},
};

// The subcommand that the word (lower-case) names for the kind; nothing when it names none.
constexpr const Subcommand* FindSubcommand(CommandKind kind, std::string_view word) {
  for (const Subcommand& sub : kSubcommands) {
    if (sub.Kind == kind && sub.Word == word) return &sub;
  }
  return nullptr;
}

// Runs the command word (as typed, "/mcp") on its argument line.
Answer RunCommand(const Context& ctx, const CommandDeps& deps, std::string_view command,
                  std::string_view args);

// The argument line as a shell would split it, with single and double quotes.
Result<std::vector<std::string>> SplitArgs(std::string_view line);

// Hides bearer credentials, the values of secret-named variables, and whatever the vault knows.
std::string MaskSecrets(std::string_view text);
std::vector<std::string> MaskArgs(const std::vector<std::string>& args);

// The text made safe for one cell of a Markdown table, cut to 160 characters.
std::string MDCell(std::string_view text);

// The text cut at 12,000 characters with a mark.
std::string CapOutput(std::string_view text);

// Runs the vendor's program with `args` and gives its masked output; a non-zero exit is a failure.
Result<std::string> RunVendorCLI(const Context& ctx, const vendors::Backend& backend, std::string_view mode,
                                 const std::vector<std::string>& args, Duration limit);

// The commands, each given the Ask vendor, model and billing mode.
Result<std::string> MCPCommand(const Context& ctx, std::string_view vendor, std::string_view model,
                               std::string_view mode, const std::vector<std::string>& args);
Result<std::vector<std::string>> MCPAddArgs(std::string_view vendor, std::string_view name,
                                            const std::vector<std::string>& rest);
std::string UsageCommand(const Context& ctx, const CommandDeps& deps, std::string_view vendor,
                         std::string_view model, std::string_view mode);
std::string HumanCount(int64_t count);
Result<std::string> ConfigCommand(const Context& ctx, std::string_view vendor, std::string_view model,
                                  std::string_view mode, const std::vector<std::string>& args);
Result<std::string> SkillCommand(const Context& ctx, const CommandDeps& deps,
                                 const std::vector<std::string>& args);

}  // namespace qv::commands
