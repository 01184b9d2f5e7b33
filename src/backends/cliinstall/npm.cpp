#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backends/cliinstall/cliinstall.h"
#include "backends/cliinstall/methods.h"
#include "base/path.h"
#include "base/text.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "platform/proc/tail_buffer.h"
#include "vault/redactor.h"

namespace qv::cliinstall {
namespace {

constexpr size_t kKeptOutputBytes = 1 << 20;
constexpr size_t kQuotedOutputChars = 1500;

constexpr std::string_view kPathSeparator = os::kWindows ? ";" : ":";

// npm looks for the machine's configuration file under its prefix, so moving the prefix would also hide what
// the machine's owner set there, such as a proxy or a certificate authority. npm is asked where the file is
// before the prefix moves; "" when it cannot tell. npm takes its prefix from the Node.js that runs it, so it
// is asked with its own folder first on PATH: a newer Node.js ahead of it, such as the one kept for Pi, has
// a folder of its own where the machine's settings are not.
std::string MachineConfigFile(const Context& ctx) {
  proc::Env env = proc::Env::Current();
  if (const std::optional<std::string> npm = proc::LookPath("npm")) {
    env.Set("PATH", fmt::format("{}{}{}", path::Dir(*npm), kPathSeparator, env.Get("PATH")));
  }
  const Result<proc::Output> run = proc::Run(ctx, {"npm", "config", "get", "globalconfig"},
                                             {.Env = env, .DiscardStderr = true, .KeepLast = 4096});
  if (!run || run->ExitCode != 0) return "";
  return std::string(Trim(run->Stdout));
}

proc::Env NpmEnv(std::string_view machine_config) {
  proc::Env env = proc::Env::Current();
  if (!machine_config.empty()) env.Set("npm_config_globalconfig", machine_config);
  env.Set("npm_config_prefix", InstallDir());
  env.Set("npm_config_cache", path::Join(InstallDir(), ".npm-cache"));
  env.Set("npm_config_fund", "false");
  env.Set("npm_config_audit", "false");
  env.Set("npm_config_update_notifier", "false");
  return env;
}

// A failure reads "(exit 1): " and the end of what npm printed on either stream.
Status RunNpm(const Context& ctx, const proc::Argv& argv, const proc::Env& env) {
  proc::TailBuffer output(kKeptOutputBytes);
  const auto keep = [&](std::string_view, std::string_view bytes) { output.Write(bytes); };
  const Result<proc::Output> run = proc::Run(ctx, argv, {.Env = env, .OnOutput = keep, .KeepLast = 0});
  if (run && run->ExitCode == 0) return {};
  const std::string said = FirstNonBlank(output.Bytes(), run ? "" : run.error().Message());
  return Errorf("(exit {}): {}", run ? run->ExitCode : -1,
                Tail(vault::Redact(said).Text, kQuotedOutputChars));
}

}  // namespace

Status InstallNpm(const Context& ctx, std::string_view package, std::string_view version) {
  const std::string pinned = version.empty() ? std::string(package) : fmt::format("{}@{}", package, version);
  const proc::Env env = NpmEnv(MachineConfigFile(ctx));
  if (const Status installed = RunNpm(ctx, {"npm", "install", "-g", pinned}, env); !installed) {
    return Errorf("npm install {} failed {}", pinned, installed.error());
  }
  if (const Status cleaned = RunNpm(ctx, {"npm", "cache", "clean", "--force"}, env); !cleaned) {
    Log().Debug("npm cache clean failed", {{"pkg", pinned}, {"err", cleaned.error()}});
  }
  return {};
}

}  // namespace qv::cliinstall
