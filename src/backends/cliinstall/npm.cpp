#include <string>

#include "backends/cliinstall/cliinstall.h"
#include "backends/cliinstall/methods.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/proc/proc.h"
#include "platform/proc/tail_buffer.h"
#include "vault/redactor.h"

namespace qv::cliinstall {
namespace {

constexpr size_t kKeptOutputBytes = 1 << 20;
constexpr size_t kQuotedOutputChars = 1500;

proc::Env NpmEnv() {
  proc::Env env = proc::Env::Current();
  env.Set("npm_config_prefix", InstallDir());
  env.Set("npm_config_cache", path::Join(InstallDir(), ".npm-cache"));
  env.Set("npm_config_fund", "false");
  env.Set("npm_config_audit", "false");
  env.Set("npm_config_update_notifier", "false");
  return env;
}

// A failure reads "(exit 1): " and the end of what npm printed on either stream.
Status RunNpm(const Context& ctx, const proc::Argv& argv) {
  proc::TailBuffer output(kKeptOutputBytes);
  const auto keep = [&](std::string_view, std::string_view bytes) { output.Write(bytes); };
  const Result<proc::Output> run = proc::Run(ctx, argv, {.Env = NpmEnv(), .OnOutput = keep, .KeepLast = 0});
  if (run && run->ExitCode == 0) return {};
  const std::string said = FirstNonBlank(output.Bytes(), run ? "" : run.error().Message());
  return Errorf("(exit {}): {}", run ? run->ExitCode : -1,
                Tail(vault::Redact(said).Text, kQuotedOutputChars));
}

}  // namespace

Status InstallNpm(const Context& ctx, std::string_view package, std::string_view version) {
  const std::string pinned = version.empty() ? std::string(package) : fmt::format("{}@{}", package, version);
  if (const Status installed = RunNpm(ctx, {"npm", "install", "-g", pinned}); !installed) {
    return Errorf("npm install {} failed {}", pinned, installed.error());
  }
  if (const Status cleaned = RunNpm(ctx, {"npm", "cache", "clean", "--force"}); !cleaned) {
    Log().Debug("npm cache clean failed", {{"pkg", pinned}, {"err", cleaned.error()}});
  }
  return {};
}

}  // namespace qv::cliinstall
