#include "runner/pi/sandbox_policy.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "runner/core/paths.h"
#include "vault/key_files.h"

namespace qv::runner {
namespace {

using Paths = std::vector<std::string>;

constexpr std::string_view kSecretsInHome[] = {
    ".ssh",   ".aws", ".gnupg",  ".config/gh", ".docker", ".kube",
    ".netrc", ".pi",  ".claude", ".codex",     ".gemini",
};
constexpr Duration kGitLimit = 5s;
constexpr int64_t kDefaultDatabasePort = 5432;

std::string AbsPath(const std::string& name) { return os::Abs(name).value_or(name); }

// Where a commit in `dir` is written; "" when git cannot tell.
std::string GitCommonDir(const Context& ctx, const std::string& dir) {
  if (dir.empty()) return {};
  const auto git = proc::Run(ctx.WithTimeout(kGitLimit), {"git", "-C", dir, "rev-parse", "--git-common-dir"});
  if (!git || git->ExitCode != 0 || IsBlank(git->Stdout)) return {};
  const std::string_view common = Trim(git->Stdout);
  return path::IsAbs(common) ? std::string(common) : path::Join(dir, common);
}

Paths WritableDirs(const Context& ctx, const PiWorkspace& workspace, const AgentInvocation& invocation) {
  Paths dirs{invocation.WorktreePath, workspace.Dir, vendors::PiSessionDir(), os::TempRoot()};
  if (!invocation.TaskKey.empty()) {
    AppendAll(dirs, {AttachmentsFolder(invocation.TaskKey), ResultFolder(invocation.TaskKey)});
  }
  AppendAll(dirs, invocation.AddDirs);
  dirs.push_back(GitCommonDir(ctx, invocation.WorktreePath));
  for (const std::string& dir : invocation.AddDirs) dirs.push_back(GitCommonDir(ctx, dir));

  std::erase_if(dirs, [](const std::string& dir) { return !os::IsDir(dir); });
  return Transform(dirs, AbsPath);
}

// Pi may be installed inside a folder that is otherwise denied.
Paths PiInstallDirs() {
  const std::string program = vendors::PiBackend().ResolveBin();
  if (program.empty()) return {};
  const std::string dir = path::Dir(AbsPath(os::RealPath(program).value_or(program)));
  return {dir, path::Join(path::Dir(dir), "install")};
}

Paths EnvFiles() {
  const std::string own = config::EnvFilePath();
  const std::string dir = path::Dir(own);
  Paths files{own};
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    if (entry.Name.starts_with(".env") && !IsOneOf(entry.Name, {".env.example", path::Base(own)})) {
      files.push_back(path::Join(dir, entry.Name));
    }
  }
  return files;
}

Paths PiDeniedRoots(const config::Settings& settings) {
  Paths roots;
  if (const std::string home = os::HomeDir().value_or(""); !home.empty()) {
    for (const std::string_view name : kSecretsInHome) roots.push_back(path::Join(home, name));
  }
  AppendAll(roots, EnvFiles());
  AppendAll(roots, {vault::DefaultFilePath(), vault::DefaultKeyPath(), settings.BareRepoDir()});
  std::erase(roots, "");
  return roots;
}

int64_t DatabasePort(std::string_view database_url) {
  const auto address = url::Parse(database_url);
  return address ? ParseInt(address->Port()).value_or(kDefaultDatabasePort) : kDefaultDatabasePort;
}

std::vector<int> PortsInUse(std::initializer_list<int64_t> numbers) {
  std::vector<int> ports;
  for (const int64_t number : numbers) {
    if (number > 0) ports.push_back(static_cast<int>(number));
  }
  return ports;
}

}  // namespace

sandbox::Policy PiSandboxPolicy(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation) {
  const auto settings = config::Current();
  sandbox::Policy policy{
      .WriteDirs = WritableDirs(ctx, workspace, invocation),
      .DenyPorts = PortsInUse({DatabasePort(settings->NormalizedDatabaseURL()), settings->WebPort}),
      .AllowPorts = PortsInUse({settings->WorkerPort}),
      .Worktree = AbsPath(invocation.WorktreePath),
  };
  Paths reachable = policy.WriteDirs;
  AppendAll(reachable, PiInstallDirs());
  for (const std::string& root : PiDeniedRoots(*settings)) {
    AppendAll(policy.DenyPaths, sandbox::DenyExcept(AbsPath(root), reachable));
  }
  return policy;
}

}  // namespace qv::runner
