#include "gitops/mirror.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/path.h"
#include "gitops/identity.h"
#include "gitops/ops.h"
#include "gitops/run_boundary/held_remotes.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// A mirror and the remote that it follows.
struct Mirror {
  std::string Name;
  std::string Path;
  std::string URL;
  // Azure DevOps is not reliable over HTTP/2.
  bool NeedsHTTP1 = false;

  // A folder is not enough. In the one that a killed clone may leave, git would find a repository further up,
  // and the fetch would prune that one's branches.
  bool Exists() const {
    return os::IsFile(path::Join(Path, "HEAD")) && os::IsDir(path::Join(Path, "objects"));
  }
};

Status CheckRepo(const HostedRepo& repo) {
  TRY(CheckRepoName(repo.Name));
  return RefuseOptionLike("clone URL", repo.CloneURL);
}

// Also hands the repository's token to every later run of git, and holds the clean URL as the mirror's
// remote.
Mirror Authorize(const Ops& ops, const HostedRepo& repo) {
  const std::string provider = DetectProvider(repo.CloneURL, repo.Provider);
  Mirror mirror{.Name = repo.Name,
                .Path = ops.MirrorPath(repo.Name),
                .URL = RememberRemoteAuth(repo.CloneURL, ops.ResolveToken(provider, repo.Token), provider),
                .NeedsHTTP1 = provider == kProviderAzure};
  HoldRemote(mirror.Path, mirror.URL);
  return mirror;
}

Status Clone(const Context& ctx, const Ops& ops, const Mirror& mirror) {
  ops.Log.Info("Cloning bare repo", {{"repo", mirror.Name}});
  Args args;
  if (mirror.NeedsHTTP1) args = {"-c", "http.version=HTTP/1.1"};
  AppendAll(args, {"clone", "--bare", mirror.URL, mirror.Path});
  const GitResult cloned = ops.Run(ctx, args);
  if (!cloned.OK()) return Errorf("git clone --bare failed: {}", cloned.Stderr);
  return {};
}

// Git refuses to fetch into a branch that a worktree has checked out.
void DetachReference(const Context& ctx, const Ops& ops, std::string_view repo_name) {
  const std::string reference = ops.WorktreePath(repo_name);
  if (!IsCheckoutRoot(reference)) return;
  const std::string head = ops.RunAt(ctx, reference, {"symbolic-ref", "-q", "HEAD"}).Answer();
  if (head.empty() || head.starts_with("refs/heads/agent/")) return;
  ops.RunAt(ctx, reference, {"checkout", "--detach"});
}

// The settings that PointAtRemote keeps.
constexpr std::string_view kRemoteKeys = R"(remote\.origin\.url|http\.version)";

// Keeps the mirror's configuration naming its remote for the operator's own git, and takes out credentials
// that an older clone URL carried; the worker's fetches name the URL itself, since a run may write that
// configuration. Each setting is written only where it differs from what `found` read, since the mirror's
// configuration is read by every command in it and in its worktrees. `found` takes note of what is written.
void PointAtRemote(const Context& ctx, const Ops& ops, const Mirror& mirror, LocalSettings& found) {
  const std::span<const std::string> urls = found.Values("remote.origin.url");
  if (urls.size() != 1 || urls.front() != mirror.URL) {
    // "git remote set-url" refuses a remote with several addresses, and one with none.
    found.Wrote(
        "remote.origin.url", mirror.URL,
        ops.RunAt(ctx, mirror.Path, {"config", "--replace-all", "remote.origin.url", Verbatim(mirror.URL)}));
  }
  if (mirror.NeedsHTTP1 && found.Value("http.version") != "HTTP/1.1") {
    found.Wrote("http.version", "HTTP/1.1",
                ops.RunAt(ctx, mirror.Path, {"config", "http.version", "HTTP/1.1"}));
  }
  DetachReference(ctx, ops, mirror.Name);
}

GitResult FetchBranches(const Context& ctx, const Ops& ops, std::string_view mirror, std::string_view url) {
  return ops.RunAt(ctx, mirror,
                   {"fetch", "--prune", url, "+refs/heads/*:refs/heads/*", "^refs/heads/agent/*"});
}

GitResult Fetch(const Context& ctx, const Ops& ops, const Mirror& mirror) {
  LocalSettings found = LocalSettings::Read(ctx, ops, mirror.Path, kRemoteKeys);
  PointAtRemote(ctx, ops, mirror, found);
  return FetchBranches(ctx, ops, mirror.Path, mirror.URL);
}

GitResult AddReference(const Context& ctx, const Ops& ops, std::string_view repo_name,
                       std::string_view revision) {
  const std::string mirror = ops.MirrorPath(repo_name);
  ops.RunAt(ctx, mirror, {"worktree", "prune"});
  return ops.RunAt(ctx, mirror, {"worktree", "add", "--detach", ops.WorktreePath(repo_name), revision});
}

// Fails when something else is in its place.
Result<bool> ReferenceExists(std::string_view folder) {
  const auto info = os::Stat(folder);
  if (info.Is(os::kErrNotExist)) return false;
  if (!info) return info.error();
  if (!info->IsDir()) return Error("reference checkout path is not a directory");
  if (!IsCheckoutRoot(folder)) return Error("reference checkout is incomplete or is not a Git worktree");
  return true;
}

}  // namespace

Result<PreparedMirror> PrepareMirror(const Context& ctx, const Ops& ops, const HostedRepo& repo) {
  TRY(CheckRepo(repo));
  const Mirror mirror = Authorize(ops, repo);
  if (!mirror.Exists()) {
    TRY(os::MkdirAll(path::Dir(mirror.Path)));
    TRY(Clone(ctx, ops, mirror));
  }
  // The identity is read with the remote, so that a new worktree's set-up has it without a read of its own.
  PreparedMirror prepared{.Path = mirror.Path,
                          .Found = LocalSettings::ReadKept(ctx, ops, mirror.Path,
                                                           fmt::format("{}|{}", kRemoteKeys, kIdentityKeys))};
  PointAtRemote(ctx, ops, mirror, prepared.Found);
  return prepared;
}

void FetchMirror(const Context& ctx, const Ops& ops, std::string_view repo_name, std::string_view mirror) {
  const std::optional<std::string> url = HeldRemote(mirror);
  if (!url) {
    ops.Log.Warn("git fetch warning", {{"repo", repo_name}, {"err", "no remote is held for the mirror"}});
    return;
  }
  if (const GitResult fetched = FetchBranches(ctx, ops, mirror, *url); !fetched.OK()) {
    ops.Log.Warn("git fetch warning", {{"repo", repo_name}, {"err", fetched.Complaint()}});
  }
}

Result<std::string> Ops::EnsureBareRepo(const Context& ctx, const HostedRepo& repo) const {
  TRY(CheckRepo(repo));
  const Hold lock = TRY(LockRepo(ctx, repo.Name));
  std::string mirror = TRY(PrepareMirror(ctx, *this, repo)).Path;
  FetchMirror(ctx, *this, repo.Name, mirror);
  return mirror;
}

Result<Refreshed> Ops::RefreshRepo(const Context& ctx, const HostedRepo& repo,
                                   std::string_view default_branch) const {
  TRY(CheckRepo(repo));
  TRY(RefuseOptionLike("default branch", default_branch));
  const Hold lock = TRY(LockRepo(ctx, repo.Name).Wrap("could not lock repository for refresh"));
  const Mirror mirror = Authorize(*this, repo);

  bool cloned = !mirror.Exists();
  if (cloned) {
    os::MkdirAll(path::Dir(mirror.Path)).Ignore();
    TRY(Clone(ctx, *this, mirror));
  }
  const GitResult fetched = Fetch(ctx, *this, mirror);
  if (!fetched.OK()) return Errorf("git fetch failed: {}", fetched.Stderr);

  const std::string reference = WorktreePath(repo.Name);
  if (IsCheckoutRoot(reference)) {
    RunAt(ctx, reference, {"reset", "--hard"});
    RunAt(ctx, reference, {"checkout", "--force", "--detach", default_branch});
  } else {
    Log.Info("Creating worktree", {{"repo", repo.Name}, {"path", reference}});
    const GitResult added = AddReference(ctx, *this, repo.Name, default_branch);
    if (!added.OK()) return Errorf("git worktree add failed: {}", added.Stderr);
    cloned = true;
  }
  ConfigureAgentIdentity(ctx, *this, reference);

  const std::string_view action = cloned ? "cloned" : "fetched";
  Log.Info("Refresh complete", {{"repo", repo.Name}, {"action", action}});
  return Refreshed{.Message = fmt::format("Repository {} successfully", action), .Cloned = cloned};
}

Result<std::string> Ops::EnsureReferenceWorktree(const Context& ctx, const HostedRepo& repo,
                                                 std::string_view revision) const {
  TRY(CheckRepoName(repo.Name));
  const std::string folder = WorktreePath(repo.Name);
  {
    const Hold lock = TRY(LockRepo(ctx, repo.Name));
    if (TRY(ReferenceExists(folder))) return folder;
  }
  TRY(RefuseOptionLike("revision", revision).Wrap("prepare reference checkout"));
  TRY(EnsureBareRepo(ctx, repo));

  const Hold lock = TRY(LockRepo(ctx, repo.Name));
  if (TRY(ReferenceExists(folder))) return folder;
  TRY(os::MkdirAll(path::Dir(folder)));
  const GitResult added = AddReference(ctx, *this, repo.Name, revision);
  if (!added.OK()) return Errorf("prepare reference checkout: {}", added.Complaint());
  return folder;
}

}  // namespace qv::gitops
