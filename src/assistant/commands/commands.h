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
