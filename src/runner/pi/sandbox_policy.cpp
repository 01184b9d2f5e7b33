#include "runner/pi/sandbox_policy.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/git.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/socket.h"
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
  const std::string common = gitops::RunGit(ctx.WithTimeout(kGitLimit),
                                            {"-C", gitops::Verbatim(dir), "rev-parse", "--git-common-dir"})
                                 .Answer();
  if (common.empty()) return {};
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

sandbox::Policy PiSandboxPolicy(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation) {
  const auto settings = config::Current();
  const int64_t database_port = DatabasePort(settings->NormalizedDatabaseURL());
  sandbox::Policy policy{
      .WriteDirs = WritableDirs(ctx, workspace, invocation),
      .ServicePorts = PortsInUse({database_port, settings->WebPort}),
      .WorkerPorts = PortsInUse({settings->WorkerPort}),
      .Worktree = AbsPath(invocation.WorktreePath),
  };
  Paths reachable = policy.WriteDirs;
  AppendAll(reachable, PiInstallDirs());
  for (const std::string& root : PiDeniedRoots(*settings)) {
    AppendAll(policy.DenyPaths, sandbox::DenyExcept(AbsPath(root), reachable));
  }
  AppendAll(policy.DenyPaths, DatabaseSockets(*settings, database_port, reachable));
  return policy;
}

}  // namespace qv::runner
