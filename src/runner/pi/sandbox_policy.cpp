#include "runner/pi/sandbox_policy.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/cliinstall/cliinstall.h"
#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/git.h"
#include "gitops/names.h"
#include "gitops/run_boundary/run_boundary.h"
#include "gitops/run_git_folders.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/socket.h"
#include "platform/config/config.h"
#include "platform/config/folders.h"
#include "runner/core/paths.h"
#include "scheduler/runs.h"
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

// The places that the run may write: its own folders, the run's own session alone (the shared folder holds
// every other task's), and of its checkouts' git folders what a run may write.
gitops::RunBoundary RunsBoundary(const Context& ctx, const PiWorkspace& workspace,
                                 const AgentInvocation& invocation, const Paths& repositories,
                                 std::string_view git_folders) {
  gitops::RunBoundary boundary;
  for (std::string folder :
       {invocation.WorktreePath, workspace.Dir,
        vendors::PiSessionFolder(Or(invocation.SessionID, invocation.NewSessionID)), workspace.TempDir}) {
    boundary.AddOwnFolder(std::move(folder));
  }
  if (!invocation.TaskKey.empty()) {
    boundary.AddOwnFolder(AttachmentsFolder(invocation.TaskKey));
    boundary.AddOwnFolder(ResultFolder(invocation.TaskKey));
  }
  for (const std::string& dir : invocation.AddDirs) boundary.AddOwnFolder(dir);
  Paths checkouts{invocation.WorktreePath};
  AppendAll(checkouts, invocation.AddDirs);
  const std::string root = AbsPath(workspace.Dir);
  for (size_t i = 0; i < checkouts.size(); ++i) {
    boundary.AddGitFolders(gitops::GitFoldersOfCheckout(ctx, checkouts[i], repositories, root,
                                                        fmt::format("{}/{}", git_folders, i), kGitLimit));
  }
  return boundary;
}

Paths ExistingAbsolute(Paths dirs) {
  std::erase_if(dirs, [](const std::string& dir) { return dir.empty() || !os::IsDir(dir); });
  return Transform(dirs, AbsPath);
}

// Pi and the Node.js that runs it may be installed inside a folder that is otherwise denied.
Paths PiInstallDirs() {
  Paths dirs{cliinstall::InstallDir()};
  if (const std::string program = vendors::PiBackend().ResolveBin(); !program.empty()) {
    const std::string dir = path::Dir(AbsPath(os::RealPath(program).value_or(program)));
    AppendAll(dirs, {dir, path::Join(path::Dir(dir), "install")});
  }
  if (const auto node = proc::LookPath("node")) {
    AppendAll(dirs, {path::Dir(AbsPath(*node)), path::Dir(AbsPath(os::RealPath(*node).value_or(*node)))});
  }
  // The staged packages that Pi loads as extensions.
  dirs.push_back(path::Join(vendors::PiHome(), "packages"));
  return dirs;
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

// The state root holds more than the folders that the settings name: under the start script, the database's
// own files and its address with the password. It is hidden whole, but for a root that is the file system's
// or holds the home folder, as one that falls back to the working folder may.
std::string StateRoot(std::string_view home) {
  const std::string root = AbsPath(config::RootDir());
  if (root.empty() || path::Equal(root, path::Dir(root))) return {};
  if (!home.empty() && (path::Equal(root, home) || path::IsWithin(root, home))) return {};
  return root;
}

// Besides the secrets, what the task has no business reading: the other repositories and the other tasks'
// worktrees and result folders, the logs and the backups, whose archives hold the environment file, and the
// rest of the state root.
Paths PiDeniedRoots(const config::Settings& settings, const Paths& repositories) {
  Paths roots;
  const std::string home = os::HomeDir().value_or("");
  if (!home.empty()) {
    for (const std::string_view name : kSecretsInHome) roots.push_back(path::Join(home, name));
  }
  roots.push_back(StateRoot(home));
  AppendAll(roots, EnvFiles());
  AppendAll(roots, {vault::DefaultFilePath(), vault::DefaultKeyPath(), settings.WorktreeRoot(),
                    settings.LogRoot(), scheduler::ResultFoldersRoot(), config::BackupDir()});
  AppendAll(roots, repositories);
  std::erase(roots, "");
  return roots;
}

// A connection string may name a socket's folder as its host, percent-encoded, which a URL's host may not
// hold: it is read as the "host" parameter that says the same.
Result<url::URL> ParseDatabaseURL(std::string_view database_url) {
  auto parsed = url::Parse(database_url);
  if (parsed) return parsed;
  const auto [scheme, rest, separated] = Cut(database_url, "://");
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const size_t at = authority.rfind('@');
  const std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  const auto [host, port, has_port] = CutLast(authority.substr(user.size()), ":");
  const auto folder = url::PathUnescape(host);
  if (!separated || !folder || !path::IsAbs(*folder)) return parsed;
  std::string tail(rest.substr(authority_end));
  const std::string parameter = "host=" + url::QueryEscape(*folder);
  const size_t query = tail.find('?');
  tail.insert(std::min(tail.find('#'), tail.size()),
              query == std::string::npos ? "?" + parameter : "&" + parameter);
  return url::Parse(fmt::format("{}://{}{}{}{}", scheme, user, has_port ? ":" : "", port, tail));
}

// A connection string may give the port as a parameter, as it does with a host that is a socket's folder.
int64_t DatabasePort(std::string_view database_url) {
  const auto address = ParseDatabaseURL(database_url);
  if (!address) return kDefaultDatabasePort;
  const std::string written = Or(address->Port(), address->Query().Get("port"));
  return ParseInt(written).value_or(kDefaultDatabasePort);
}

// The folders that a connection string names for the database's Unix socket: a host that is a path, in the
// URL's host part (percent-encoded) or its "host" parameter, or in the PGHOST setting, each a list.
Paths SocketFoldersNamed(std::string_view database_url, std::string_view pghost) {
  Paths hosts = Transform(SplitTrimmed(pghost, ","), [](std::string_view host) { return std::string(host); });
  if (const auto address = ParseDatabaseURL(database_url)) {
    hosts.push_back(address->Hostname());
    for (const std::string& listed : address->Query().GetAll("host")) {
      for (const std::string_view host : SplitTrimmed(listed, ",")) hosts.emplace_back(host);
    }
  }
  std::erase_if(hosts, [](const std::string& host) { return !path::IsAbs(host); });
  return hosts;
}

// The database's Unix sockets: the one in each folder that the settings name, whose folder is hidden as a
// whole unless the agent must reach something in it, and every socket of the database's port that listens on
// this machine, for a server reaches its clients through those too.
Paths DatabaseSockets(const config::Settings& settings, int64_t port, const Paths& reachable) {
  const std::string name = ".s.PGSQL." + std::to_string(port);
  Paths denied;
  for (const std::string& folder :
       SocketFoldersNamed(settings.NormalizedDatabaseURL(), config::Get("PGHOST"))) {
    const std::string socket = path::Join(folder, name);
    const Paths hidden = sandbox::DenyExcept(AbsPath(folder), reachable);
    const bool whole =
        hidden.size() == 1 && path::Equal(hidden.front(), os::ResolveExisting(AbsPath(folder)));
    denied.push_back(whole ? hidden.front() : socket);
  }
  for (const std::string& socket : os::ListeningUnixSockets()) {
    if (path::Base(socket) == name) denied.push_back(socket);
  }
  return denied;
}

std::vector<int> PortsInUse(std::initializer_list<int64_t> numbers) {
  std::vector<int> ports;
  for (const int64_t number : numbers) {
    if (number > 0) ports.push_back(static_cast<int>(number));
  }
  return ports;
}

}  // namespace

Result<std::vector<std::string>> LocalRepositories(const Context& ctx, db::Execer* db) {
  if (db == nullptr) return std::vector<std::string>();
  const auto settings = TRY(db->Query<std::string>(
      ctx, "SELECT gitea_url FROM repos WHERE LOWER(TRIM(provider)) = 'local' ORDER BY id"));
  Paths roots;
  for (const std::string& setting : settings) {
    if (auto root = gitops::ResolveLocalRoot(setting)) roots.push_back(std::move(*root));
  }
  return roots;
}

PiSandboxReach PiSandboxReachOf(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation,
                                const std::vector<std::string>& repositories, std::string_view git_folders) {
  const auto settings = config::Current();
  const int64_t database_port = DatabasePort(settings->NormalizedDatabaseURL());
  const gitops::RunBoundary boundary = RunsBoundary(ctx, workspace, invocation, repositories, git_folders);
  PiSandboxReach result{.Branches = boundary.Branches()};
  sandbox::Policy& policy = result.Policy;
  policy = {
      .WriteDirs = boundary.Writable(),
      .ShownFolders = boundary.Shown(),
      .ServicePorts = PortsInUse({database_port, settings->WebPort, settings->WorkerPort}),
      .WorkerPorts = PortsInUse({workspace.Port ? workspace.Port->Port() : 0}),
      .Worktree = AbsPath(invocation.WorktreePath),
  };
  AppendAll(policy.ReadDirs, PiInstallDirs());
  AppendAll(policy.ReadDirs, invocation.ReadDirs);
  policy.ReadDirs = ExistingAbsolute(std::move(policy.ReadDirs));
  AppendAll(policy.ReadDirs, boundary.ReadOnly());
  Paths reachable = policy.WriteDirs;
  AppendAll(reachable, policy.ReadDirs);
  for (const std::string& root : PiDeniedRoots(*settings, repositories)) {
    // A root that is itself a folder to reach, such as a local repository's that is the task's worktree,
    // stays open; the wrapper opens again those that lie inside the others.
    const std::string denied = os::ResolveExisting(AbsPath(root));
    const bool reached = std::ranges::any_of(
        reachable, [&](const std::string& dir) { return path::Equal(os::ResolveExisting(dir), denied); });
    if (!reached) policy.DenyPaths.push_back(denied);
  }
  AppendAll(policy.DenyPaths, DatabaseSockets(*settings, database_port, reachable));
  return result;
}

sandbox::Policy PiSandboxPolicy(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation,
                                const std::vector<std::string>& repositories) {
  return PiSandboxReachOf(ctx, workspace, invocation, repositories).Policy;
}

}  // namespace qv::runner
