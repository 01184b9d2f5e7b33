/*
 * Holds what the vendor backends share: finding the program, reading its output and preparing its
 * environment. Each vendor passes its Traits to the constructor and fills the virtual gaps;
 * ParseOutput, for one, calls the vendor's ReadOutput between common steps. Lookup runs from the
 * setting through PATH to the install folder, and the settings are read again on each call.
 * AgentEnv and ImageDirs stand apart from the class.
 */
#include "backends/vendors/backend.h"

#include <utility>

#include <fmt/format.h>

#include "backends/vendors/quota.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/system.h"
#include "platform/anon/anon.h"
#include "platform/config/config.h"
#include "vault/exposure.h"

namespace qv::vendors {
namespace {

std::optional<std::string> FindAsConfigured(const std::string& bin) {
  if (os::IsFile(bin)) return bin;
  return proc::LookPath(bin);
}

std::optional<std::string> FindInInstallDir(const std::string& bin) {
  const std::string dir(Trim(config::Current()->AgentCLIDir));
  // Only a bare name is sought here: "codex" passes, while "tools/codex" has the base "codex",
  // differs from it and is refused.
  if (dir.empty() || path::Base(bin) != bin) return std::nullopt;
  if (auto found = os::FindProgram(path::Join(dir, "bin", bin))) return found;
  // On Windows npm puts its launchers in the prefix itself.
  return os::kWindows ? os::FindProgram(path::Join(dir, bin)) : std::nullopt;
}

}  // namespace

// The patterns read traits_, not the moved-from parameter, so traits_ must stay declared before
// them in the class.
Backend::Backend(Traits traits)
    : traits_(std::move(traits)),
      rate_limit_(RateLimitPattern(traits_.RateLimitWordings)),
      quota_(QuotaPattern(traits_.QuotaWordings)) {}

std::string Backend::ConfiguredBin() const {
  const auto settings = config::Current();
  // BinField is a pointer to a member of Settings and is null by default; each backend has to set
  // it before this runs.
  return FirstNonBlank((*settings).*traits_.BinField, CLIBin());
}

std::string Backend::ResolveBin() const {
  const std::string bin = ConfiguredBin();
  if (auto found = FindAsConfigured(bin)) return *found;
  return FindInInstallDir(bin).value_or("");
}

std::string Backend::BinArgv0() const {
  std::string bin = ConfiguredBin();
  // Elsewhere than on Windows a name that can be found stays as configured, such as "codex";
  // Windows gets the full path. A program found nowhere still yields its name, not an empty
  // argument.
  if (!os::kWindows && FindAsConfigured(bin)) return bin;
  return Or(ResolveBin(), bin);
}

std::string Backend::NotInstalledMessage() const {
  std::string message = fmt::format(
      "{} CLI not found: '{}' is not installed or not on the worker's PATH. Install it, or set {} to an "
      "absolute path in .env, before running {} tasks.",
      Label(), ConfiguredBin(), Or(BinSetting(), "the CLI path"), Label());
  if (!InstallHint().empty()) message += " Install with: " + InstallHint();
  return message;
}

std::string Backend::StdinPayload(std::string_view prompt) const {
  return traits_.PromptOnStdin ? std::string(prompt) : std::string();
}

AgentResult Backend::ParseOutput(std::string output, std::string_view session_id) const {
  AgentResult result{.SessionID = std::string(session_id), .RawOutput = std::move(output)};
  ReadOutput(result);
  // These run after ReadOutput so that the numbers of every vendor pass through the same two
  // functions.
  result.NumTurns = TurnCount(result.NumTurns);
  result.CostUSD = CostUSD(result.CostUSD);
  return result;
}

bool Backend::IsRateLimitError(std::string_view out, std::string_view err, int exit_code) const {
  // A run that exits with 0 is never rate limited, even if its answer talks about rate limits.
  return exit_code != 0 && (MentionsRateLimit(out) || MentionsRateLimit(err));
}

std::optional<QuotaExhausted> Backend::QuotaSignal(std::string_view line, Time now) const {
  return MatchQuota(line, quota_, traits_.ReportsError, now);
}

proc::Argv Backend::AddDirArgs(const CommandOpts& opts) {
  std::vector<std::string> attachments = opts.Images;
  AppendAll(attachments, opts.TurnImages);
  AppendAll(attachments, opts.Files);
  std::vector<std::string> dirs = opts.AddDirs;
  // ImageDirs removes duplicates among the attachments only; a folder also listed in AddDirs is
  // named twice.
  AppendAll(dirs, ImageDirs(attachments));

  proc::Argv args;
  for (const std::string& dir : dirs) {
    if (!dir.empty()) AppendAll(args, {"--add-dir", dir});
  }
  return args;
}

proc::Env AgentEnv(const std::vector<std::string>& wanted, std::span<const std::string_view> prefixes) {
  proc::Env env;
  env.SetAll(anon::ProcessEnv());
  for (const std::string& name : config::StoredNamesWithPrefix(prefixes)) {
    // Fills gaps only, so a value from the process environment wins over a stored one.
    if (std::string value = config::Get(name); !value.empty() && !env.Has(name)) env.Set(name, value);
  }
  for (const std::string& key : wanted) {
    const std::string value = config::Get(key);
    // A wanted key that is blank in the configuration is removed, even if the process environment
    // had set it.
    IsBlank(value) ? env.Unset(key) : env.Set(key, value);
  }
  // Has to come last, so that it covers the values added above as well as the inherited ones.
  vault::ScrubAgentEnv(env, wanted);
  return env;
}

std::vector<std::string> ImageDirs(std::span<const std::string> paths) {
  std::vector<std::string> dirs;
  for (const std::string& file : paths) {
    if (!file.empty()) dirs.push_back(path::Dir(file));
  }
  return Unique(std::move(dirs));
}

}  // namespace qv::vendors
