#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"  // IWYU pragma: export
#include "base/context.h"
#include "base/regex.h"
#include "platform/config/settings.h"
#include "platform/proc/proc.h"

namespace qv::vendors {

class JSONView;

// The billing modes: paid per token with the vendor's API key, or by the program's own subscription login.
inline constexpr std::string_view kModeAPI = "api";
inline constexpr std::string_view kModeMax = "max";

// What a command line is built from. A backend uses the fields that its program understands.
struct CommandOpts {
  std::string Prompt;
  std::string Model;         // A model's id or a "-latest" alias.
  std::string AllowedTools;  // Separated by commas.
  std::string SessionID;     // A session to resume.
  std::string NewSessionID;  // See SupportsPresetSessionID.
  std::vector<std::string> PiExtensions;
  std::optional<int64_t> MaxTurns;
  std::string MCPConfigPath;
  std::string DisallowedTools;
  bool StreamJSON = false;  // JSON lines in place of one final record.
  std::vector<std::string> AddDirs;
  // The folder that the program works in, whose git folders a sandbox must let it write.
  std::string WorkDir;
  std::vector<std::string> ExtraArgs;  // Passed unchanged.
  bool Unsandboxed = false;
  std::vector<std::string> Images;      // Of the task.
  std::vector<std::string> TurnImages;  // Of this turn.
  std::vector<std::string> Files;
};

// All that differs between the agent programs; registry.h has the one of each vendor. A backend keeps no
// state, reads the settings anew on every call and may be used from any thread.
class Backend {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  const std::string& Vendor() const { return traits_.Vendor; }
  const std::string& Label() const { return traits_.Label; }
  // The program's usual name, and the lower-case key of the setting that overrides it.
  const std::string& CLIBin() const { return traits_.CLIBin; }
  const std::string& BinSetting() const { return traits_.BinSetting; }
  const std::string& InstallHint() const { return traits_.InstallHint; }
  // The vendor's main key variable; empty for Pi.
  const std::string& APIKeyEnv() const { return traits_.APIKeyEnv; }

  bool SupportsAddDirs() const { return traits_.SupportsAddDirs; }
  bool SupportsPresetSessionID() const { return traits_.SupportsPresetSessionID; }
  // Whether the program is driven through a session on its standard streams, not run once on a prompt.
  bool DrivenOverRPC() const { return traits_.DrivenOverRPC; }
  // Whether the cost that a resumed run reports is that of its whole session so far.
  bool ReportsSessionCost() const { return traits_.ReportsSessionCost; }
  // The same for the tokens that it reports.
  bool ReportsSessionUsage() const { return traits_.ReportsSessionUsage; }

  // The trimmed setting, else CLIBin.
  std::string ConfiguredBin() const;
  // The file that ConfiguredBin names, else what is found for it on PATH or in AGENT_CLI_DIR, else "".
  virtual std::string ResolveBin() const;
  bool IsAvailable() const { return !ResolveBin().empty(); }
  // What stands first on a command line.
  virtual std::string BinArgv0() const;
  std::string NotInstalledMessage() const;

  // Blocks only for Pi, which now and then asks the installed program what flags it knows.
  virtual proc::Argv BuildCommand(const Context& ctx, const CommandOpts& opts) const = 0;
  // What to write to standard input; empty when the prompt travels another way.
  std::string StdinPayload(std::string_view prompt) const;
  // The program's whole environment. Any mode but kModeMax keeps the vendor's API keys.
  virtual proc::Env BuildEnv(std::string_view billing_mode) const = 0;

  // Where the program's own subscription login is: a variable's name or a file. Nothing when none is found,
  // and also for a program whose login this backend cannot see.
  virtual std::optional<std::string> SubscriptionLogin() const { return std::nullopt; }
  // Whether SubscriptionLogin can tell.
  virtual bool SeesSubscriptionLogin() const { return false; }

  // Reads a run's standard output, which moves into RawOutput. `session_id` stands unless the output names
  // a session. Never fails: what cannot be read becomes the result's text or its Error.
  AgentResult ParseOutput(std::string output, std::string_view session_id) const;
  virtual bool IsRateLimitError(std::string_view out, std::string_view err, int exit_code) const;
  // Looks at one line of either stream. An ordinary event that merely quotes such a message is no signal.
  std::optional<QuotaExhausted> QuotaSignal(std::string_view line, Time now) const;

 protected:
  struct Traits {
    std::string Vendor;
    std::string Label;
    std::string CLIBin;
    std::string BinSetting;
    std::string config::Settings::* BinField = nullptr;
    std::string InstallHint;
    std::string APIKeyEnv;
    bool PromptOnStdin = false;
    bool SupportsAddDirs = true;
    bool SupportsPresetSessionID = false;
    bool DrivenOverRPC = false;
    bool ReportsSessionCost = false;
    bool ReportsSessionUsage = false;
    // Patterns for what this program says, beyond the wordings that all have in common.
    std::string_view RateLimitWordings;
    std::string_view QuotaWordings;
    // Which of its events may speak of a quota.
    bool (*ReportsError)(const JSONView& event) = nullptr;
  };

  explicit Backend(Traits traits);

  bool MentionsRateLimit(std::string_view text) const { return rate_limit_.Matches(text); }

  // Fills a result that so far holds RawOutput and the caller's SessionID.
  virtual void ReadOutput(AgentResult& result) const = 0;

  // "--add-dir" for each extra folder and for the folder of each attachment.
  static proc::Argv AddDirArgs(const CommandOpts& opts);

 private:
  const Traits traits_;
  const Regex rate_limit_;
  const Regex quota_;
};

// This process's environment without its own variables, the vendors' keys and the hidden secrets. The
// `wanted` variables alone are spared, and are filled in from the configuration. So are the variables of
// the program, named by their prefixes, that the .env file or the vault sets: they reach it as they would
// from the environment.
proc::Env AgentEnv(const std::vector<std::string>& wanted = {},
                   std::span<const std::string_view> prefixes = {});

// The distinct folders of those paths that are not empty, in the order first seen.
std::vector<std::string> ImageDirs(std::span<const std::string> paths);

}  // namespace qv::vendors
