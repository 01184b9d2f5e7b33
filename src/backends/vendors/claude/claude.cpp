/*
 * Drives the Claude command-line program: builds its arguments and environment, finds its
 * subscription login and locates the transcripts of its sessions. The prompt is not among the
 * arguments but goes to standard input through the base class. The Foundry settings matter twice,
 * for the model argument and for the environment, and FoundryOn decides in both places from a
 * proc::Env. ClaudeConfigDir is the common root for the credentials file and the transcripts.
 */
#include "backends/vendors/claude/claude.h"

#include <vector>

#include <fmt/format.h>

#include "backends/vendors/claude/output.h"
#include "backends/vendors/models.h"
#include "backends/vendors/quota.h"
#include "backends/vendors/transcript.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::vendors {
namespace {

// The variables of the program itself, which a user may keep in the .env file or the vault.
constexpr std::string_view kClaudePrefixes[] = {"ANTHROPIC_", "CLAUDE_CODE_"};

// Read by FoundryModelArg and passed on by BuildEnv. The three model variables are also reached by
// a name put together from the model's family.
constexpr std::string_view kFoundryKeys[] = {
    "CLAUDE_CODE_USE_FOUNDRY",       "ANTHROPIC_FOUNDRY_RESOURCE",   "ANTHROPIC_FOUNDRY_BASE_URL",
    "ANTHROPIC_FOUNDRY_API_KEY",     "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
};

// With any of these the program would not use its own login.
constexpr std::string_view kAPIBillingVars[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_FOUNDRY_API_KEY"};

// Foundry serves deployments, not model ids. The program finds the deployment from a bare family name.
std::string FoundryModelArg(const std::string& model) {
  // Serves as a plain map here, filled from the configuration so that FoundryOn can judge it like
  // a real environment.
  proc::Env foundry;
  for (const std::string_view key : kFoundryKeys) foundry.Set(key, config::Get(key));
  const auto slug = ParseModelSlug(catalog::kAnthropic, model);
  if (!slug || !FoundryOn(foundry)) return model;
  const std::string deployment =
      foundry.Get(fmt::format("ANTHROPIC_DEFAULT_{}_MODEL", ToUpper(slug->Family)));
  // With Foundry on and ANTHROPIC_DEFAULT_OPUS_MODEL set, a model of the family "opus" becomes
  // just "opus". Without a deployment for its family it keeps its full id.
  return IsBlank(deployment) ? model : slug->Family;
}

bool ClaudeReportsError(const JSONView& event) {
  const std::string type = event.Text("type");
  // A result event is the normal end of a run, so it counts only if it is flagged as an error.
  if (type == "result") return event.Get("is_error").Bool();
  // The program's own notices come as messages of a model that does not exist.
  if (type == "assistant") return event.Get("message")["model"].String() == "<synthetic>";
  return IsErrorKind(type);
}

class Claude final : public Backend {
 public:
  // The wordings match such texts as "rate limit of 40000 input tokens per minute" and "5-hour
  // limit reached".
  Claude()
      : Backend({
            .Vendor = std::string(catalog::kAnthropic),
            .Label = "Anthropic",
            .CLIBin = "claude",
            .BinSetting = "claude_bin",
            .BinField = &config::Settings::ClaudeBin,
            .InstallHint = "npm install -g @anthropic-ai/claude-code",
            .APIKeyEnv = "ANTHROPIC_API_KEY",
            .PromptOnStdin = true,
            .SupportsPresetSessionID = true,
            .ReportsSessionCost = true,
            .RateLimitWordings = R"(rate_limit_error|rate limit of \d+\s*(?:input\s+)?tokens? per minute)",
            .QuotaWordings = R"(\b\d+-hour limit reached|weekly limit reached)",
            .ReportsError = ClaudeReportsError,
        }) {}

  proc::Argv BuildCommand(const Context&, const CommandOpts& opts) const override {
    proc::Argv argv{BinArgv0(), "-p", "--output-format", opts.StreamJSON ? "stream-json" : "json"};
    if (opts.StreamJSON) AppendAll(argv, {"--verbose", "--include-partial-messages"});
    // A caller who passes a permission mode in ExtraArgs decides alone; otherwise the permission
    // prompts are turned off, as nobody is there to answer them in a run with -p.
    if (!Contains(opts.ExtraArgs, "--permission-mode")) argv.emplace_back("--dangerously-skip-permissions");
    // Without a model the program picks its own default; an empty one would make it pick its dearest.
    if (std::string model = FoundryModelArg(ResolveModel(Vendor(), opts.Model)); !model.empty()) {
      AppendAll(argv, {"--model", std::move(model)});
    }
    // Tests whether a limit was given, not its value, so a limit of 0 is passed too.
    if (opts.MaxTurns) AppendAll(argv, {"--max-turns", std::to_string(*opts.MaxTurns)});
    if (!opts.AllowedTools.empty()) AppendAll(argv, {"--allowedTools", opts.AllowedTools});
    if (!opts.DisallowedTools.empty()) AppendAll(argv, {"--disallowedTools", opts.DisallowedTools});
    AppendAll(argv, AddDirArgs(opts));
    if (!opts.MCPConfigPath.empty()) {
      // The strict flag limits the program to the servers in this file and leaves out those of the
      // user's own configuration.
      AppendAll(argv, {"--mcp-config", opts.MCPConfigPath, "--strict-mcp-config"});
    }
    // Resuming wins: a preset id is used only when there is no session to continue.
    if (!opts.SessionID.empty()) {
      AppendAll(argv, {"--resume", opts.SessionID});
    } else if (!opts.NewSessionID.empty()) {
      AppendAll(argv, {"--session-id", opts.NewSessionID});
    }
    AppendAll(argv, opts.ExtraArgs);
    return argv;
  }

  std::optional<std::string> SubscriptionLogin() const override {
    // The token comes first and is reported by the variable's name, never by its value; the
    // credentials file is reported by its path.
    if (!IsBlank(config::Get("CLAUDE_CODE_OAUTH_TOKEN"))) return "CLAUDE_CODE_OAUTH_TOKEN";
    const auto dir = ClaudeConfigDir();
    if (std::string file = dir ? path::Join(*dir, ".credentials.json") : "";
        !file.empty() && os::IsRegularFile(file)) {
      return file;
    }
    return std::nullopt;
  }
  bool SeesSubscriptionLogin() const override { return true; }

  proc::Env BuildEnv(std::string_view billing_mode) const override {
    std::vector<std::string> wanted{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
    AppendAll(wanted, ToStrings(kFoundryKeys));
    proc::Env env = AgentEnv(wanted, kClaudePrefixes);
    // Its update checks, error reports and other traffic beyond the model: a worker that holds secrets wants
    // none of it, and without a network each lookup costs seconds. An operator's own choice stands.
    if (!env.Has("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC")) {
      env.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    }
    // Has to follow AgentEnv, which puts these keys in. CLAUDE_CODE_OAUTH_TOKEN is not on the list
    // and so remains for the subscription login.
    if (billing_mode == kModeMax) {
      for (const std::string_view name : kAPIBillingVars) env.Unset(name);
    }
    return env;
  }

 private:
  void ReadOutput(AgentResult& result) const override { ReadClaudeOutput(result); }
};

}  // namespace

// The one instance is built on the first call, which C++ makes safe across threads, and lives
// until the process ends.
const Backend& ClaudeBackend() {
  static const Claude kBackend;
  return kBackend;
}

std::optional<std::string> ExplainRootRefusal(std::string_view said) {
  // Both signs are needed, as the flag alone may turn up in other messages. "root" is matched in
  // any case.
  if (!said.contains("--dangerously-skip-permissions") || !ContainsFold(said, "root")) return std::nullopt;
  return fmt::format("{}: {}", kClaudeRootRefusal, kClaudeRootFix);
}

bool FoundryOn(const proc::Env& env) {
  // The switch alone is not enough: a resource or a base URL must be there as well. Case and outer
  // spaces do not matter, so " On " is accepted.
  return IsOneOf(TrimLower(env.Get("CLAUDE_CODE_USE_FOUNDRY")), {"1", "on", "yes", "true"}) &&
         !(IsBlank(env.Get("ANTHROPIC_FOUNDRY_RESOURCE")) && IsBlank(env.Get("ANTHROPIC_FOUNDRY_BASE_URL")));
}

std::optional<std::string> ClaudeConfigDir() {
  // Read from the process environment alone; a value in the .env file is not looked up here.
  if (std::string dir = os::Getenv("CLAUDE_CONFIG_DIR"); !dir.empty()) return dir;
  const auto home = os::HomeDir();
  return home ? std::optional(path::Join(*home, ".claude")) : std::nullopt;
}

std::string ClaudeTranscriptPath(std::string_view session_id) {
  const auto dir = ClaudeConfigDir();
  // The id becomes part of a file name, so separators, dots and wildcard characters are refused.
  // An id like "../x" would otherwise lead out of the project's folder.
  if (!dir || session_id.empty() || ContainsAnyChar(session_id, R"(/\.*?[)")) return {};
  const std::string projects = path::Join(*dir, "projects");
  const std::string name = fmt::format("{}.jsonl", session_id);
  // The id does not tell which project it belongs to, so each project folder is tried and the
  // first match is returned. A missing or unreadable "projects" folder counts as empty.
  for (const os::DirEntry& project : os::ReadDir(projects).value_or(std::vector<os::DirEntry>())) {
    if (std::string file = path::Join(projects, project.Name, name); os::Exists(file)) return file;
  }
  return {};
}

Result<os::File> OpenClaudeTranscript(std::string_view session_id) {
  // Only the last two parts of this path are used below: <dir>/projects/p1/s1.jsonl is opened as
  // "projects/p1/s1.jsonl" relative to the configuration folder.
  const std::string path = ClaudeTranscriptPath(session_id);
  const auto dir = ClaudeConfigDir();
  if (path.empty() || !dir) return OpenTranscript("");
  // The agent writes below its folder, "projects" included, and may leave a link anywhere there.
  return os::OpenBeneathRoot(*dir,
                             fmt::format("projects/{}/{}", path::Base(path::Dir(path)), path::Base(path)));
}

}  // namespace qv::vendors
