#include "backends/vendors/codex/codex.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/vendors/codex/output.h"
#include "backends/vendors/codex/workspace.h"
#include "backends/vendors/models.h"
#include "backends/vendors/quota.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::vendors {
namespace {

// What the program would fetch by itself: its updates, analytics and plugin catalogue. A worker that holds
// secrets wants none of it, and without a network each lookup costs seconds.
constexpr std::string_view kNothingFetched[] = {"-c", "check_for_update_on_startup=false",
                                                "-c", "analytics.enabled=false",
                                                "-c", "features.plugins=false"};

// The variables of the program itself, which a user may keep in the .env file or the vault.
constexpr std::string_view kCodexPrefixes[] = {"OPENAI_", "AZURE_OPENAI_", "CODEX_"};

// A resumed session has seen the task's pictures already.
proc::Argv ImageArgs(const CommandOpts& opts) {
  std::vector<std::string> images;
  if (opts.SessionID.empty()) images = opts.Images;
  AppendAll(images, opts.TurnImages);

  proc::Argv args;
  for (const std::string& image : Unique(std::move(images))) {
    // The program would read a comma as separating two paths.
    if (!image.empty() && !image.contains(',')) args.push_back("--image=" + image);
  }
  return args;
}

// The sandbox keeps git folders read-only, and a worktree keeps them outside itself, so without the profile
// every commit that the task asks for would fail.
proc::Argv SandboxArgs(const CommandOpts& opts) {
  if (opts.Unsandboxed) return {"--dangerously-bypass-approvals-and-sandbox"};
  std::vector<std::string> folders{opts.WorkDir};
  AppendAll(folders, opts.AddDirs);
  const std::vector<std::string> roots = OpenAIWorkspaceRoots(folders);
  const bool in_checkout = OpenAIWorkspaceRoots(std::span(&opts.WorkDir, 1)).size() > 1;
  if (!OpenAIWorkspaceDirs(opts.AddDirs).empty() || in_checkout) {
    return {"-c", R"(default_permissions="agent-workspace")", "-c",
            OpenAIWorkspaceProfile(opts.AddDirs, roots)};
  }
  if (!opts.SessionID.empty()) return {"-c", R"(sandbox_mode="workspace-write")"};
  return {"--sandbox", "workspace-write"};
}

// On Azure a model's name is that of the operator's deployment, so it is not renamed.
std::string ModelArg(std::string_view requested, const config::Settings& settings) {
  static const StringMap<std::string> kSuccessors = {
      {"gpt-5.5-codex", "gpt-5.5"},
      {"gpt-5.4", "gpt-5.6-terra"},
      {"gpt-5.4-mini", "gpt-5.6-luna"},
      {"gpt-5.3-codex", "gpt-5.6-sol"},
  };
  const std::string model = ResolveModel(catalog::kOpenAI, requested);
  return IsBlank(settings.OpenAIBaseURL) ? FindOr(kSuccessors, model, model) : model;
}

proc::Argv AzureArgs(const config::Settings& settings) {
  if (IsBlank(settings.OpenAIBaseURL)) return {};

  proc::Argv args;
  const auto set = [&](std::string assignment) { AppendAll(args, {"-c", std::move(assignment)}); };
  set(R"(model_provider="azure")");
  set(R"(model_providers.azure.name="Azure OpenAI")");
  set(fmt::format(R"(model_providers.azure.base_url="{}")", AzureOpenAIBase(settings)));
  set(R"(model_providers.azure.env_key="OPENAI_API_KEY")");
  set(R"(model_providers.azure.wire_api="responses")");
  if (!settings.OpenAIAPIVersion.empty()) {
    set(fmt::format(R"(model_providers.azure.query_params={{api-version="{}"}})", settings.OpenAIAPIVersion));
  }
  return args;
}

// Azure has no subscription login, and its provider reads the key from OPENAI_API_KEY. Empty without Azure.
std::string AzureKey(const proc::Env& env) {
  const auto settings = config::Current();
  if (IsBlank(settings->OpenAIBaseURL)) return {};
  return FirstNonEmpty(env.Get("OPENAI_API_KEY"), env.Get("AZURE_OPENAI_API_KEY"), settings->OpenAIAPIKey);
}

bool CodexReportsError(const JSONView& line) {
  const JSONView* wrapped = line.Object("msg");
  return IsErrorKind((wrapped != nullptr ? *wrapped : line).Text("type"));
}

class Codex final : public Backend {
 public:
  Codex()
      : Backend({
            .Vendor = std::string(catalog::kOpenAI),
            .Label = "OpenAI",
            .CLIBin = "codex",
            .BinSetting = "codex_bin",
            .BinField = &config::Settings::CodexBin,
            .InstallHint = "npm install -g @openai/codex",
            .APIKeyEnv = "OPENAI_API_KEY",
            .PromptOnStdin = true,
            // After "exec resume" the usage of a turn is the thread's so far.
            .ReportsSessionUsage = true,
            .RateLimitWordings = "rate_limit_exceeded|RateLimitError",
            .QuotaWordings = "usage_limit_reached",
            .ReportsError = CodexReportsError,
        }) {}

  proc::Argv BuildCommand(const Context&, const CommandOpts& opts) const override {
    const auto settings = config::Current();
    const bool resuming = !opts.SessionID.empty();
    proc::Argv argv{BinArgv0(), "exec"};
    if (resuming) argv.emplace_back("resume");
    AppendAll(argv, ImageArgs(opts));
    AppendAll(argv, {"--json", "--skip-git-repo-check"});
    AppendAll(argv, kNothingFetched);
    AppendAll(argv, SandboxArgs(opts));
    if (!opts.Model.empty()) AppendAll(argv, {"--model", ModelArg(opts.Model, *settings)});
    AppendAll(argv, AzureArgs(*settings));
    AppendAll(argv, opts.ExtraArgs);
    if (resuming) argv.push_back(opts.SessionID);
    argv.emplace_back("-");
    return argv;
  }

  std::optional<std::string> SubscriptionLogin() const override {
    std::string home = config::Get("CODEX_HOME");
    if (IsBlank(home)) home = path::Join(os::HomeDir().value_or(""), ".codex");
    if (std::string file = path::Join(home, "auth.json"); os::IsRegularFile(file)) return file;
    return std::nullopt;
  }
  bool SeesSubscriptionLogin() const override { return true; }

  proc::Env BuildEnv(std::string_view billing_mode) const override {
    proc::Env env = AgentEnv({"OPENAI_API_KEY", "CODEX_API_KEY", "AZURE_OPENAI_API_KEY"}, kCodexPrefixes);
    const std::string azure_key = AzureKey(env);
    if (billing_mode == kModeMax) {
      env.Unset("OPENAI_API_KEY");
      env.Unset("CODEX_API_KEY");
    } else if (env.Has("OPENAI_API_KEY") && !env.Has("CODEX_API_KEY")) {
      env.Set("CODEX_API_KEY", env.Get("OPENAI_API_KEY"));
    }
    if (!azure_key.empty()) env.Set("OPENAI_API_KEY", azure_key);
    return env;
  }

 private:
  void ReadOutput(AgentResult& result) const override { ReadCodexOutput(result); }
};

}  // namespace

const Backend& CodexBackend() {
  static const Codex kBackend;
  return kBackend;
}

std::string AzureOpenAIBase(const config::Settings& settings) {
  return fmt::format("{}/openai", TrimSuffix(TrimRight(Trim(settings.OpenAIBaseURL), "/"), "/openai"));
}

}  // namespace qv::vendors
