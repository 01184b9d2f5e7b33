/*
 * Builds an Ops from the settings and gives it the base that its other methods stand on: running
 * git, locking a repository, placing folders and choosing tokens. The git runners take their
 * environment from GitEnv, built anew for each command. Mirrors lie under BareRepoDir, while
 * reference checkouts and task worktrees share WorktreeDir, so a task's folder has to keep clear
 * of a repository's name.
 */
#include "gitops/ops.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "gitops/hardening.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"

namespace qv::gitops {
namespace {

// Without regard to case, as the file system of Windows has it.
bool HasMirrorNamed(std::string_view bare_repo_dir, std::string_view name) {
  if (bare_repo_dir.empty()) return false;
  // A folder that cannot be read counts as holding no mirror, and a plain file of that name is
  // none either.
  const auto entries = os::ReadDir(bare_repo_dir);
  return entries && std::ranges::any_of(*entries, [&](const os::DirEntry& entry) {
           return entry.IsDir() && EqualFold(entry.Name, name);
         });
}

}  // namespace

std::string RunRecordFolder() { return path::Join(config::RootDir(), "git-runs"); }

Ops FromConfig(const config::Settings& settings, logging::Logger log, RepoLock lock) {
  Ops ops;
  ops.WorktreeDir = settings.WorktreeRoot();
  ops.BareRepoDir = settings.BareRepoDir();
  ops.RunRecordDir = RunRecordFolder();
  ops.GitUserEmail = settings.GitUserEmail;
  ops.GitUserName = settings.GitUserName;
  ops.GitSSLNoVerify = settings.GitSSLNoVerify;
  ops.GiteaURL = settings.GiteaURL;
  ops.GiteaOwner = settings.GiteaOwner;
  ops.GiteaToken = settings.GiteaToken;
  ops.GithubToken = settings.GithubToken;
  ops.AzureURL = settings.AzureDevopsURL;
  ops.AzureToken = settings.AzureDevopsToken;
  ops.Log = std::move(log);
  ops.GitLock = std::move(lock);
  return ops;
}

GitResult Ops::Run(const Context& ctx, const Args& args) const {
  return RunGit(ctx, args, {.Env = GitEnv()});
}

GitResult Ops::RunAt(const Context& ctx, std::string_view checkout, const Args& args) const {
  // Git takes an empty -C as the current folder, so without this check the command would run
  // wherever the process stands.
  if (checkout.empty()) return GitResult::NotRun(kErrNoCheckout);
  Args located{"-C", Verbatim(checkout)};
  AppendAll(located, args);
  return Run(ctx, located);
}

GitResult Ops::RunIn(const Context& ctx, std::string_view checkout, const Args& args) const {
  if (checkout.empty()) return GitResult::NotRun(kErrNoCheckout);
  // Here git is started in the checkout itself and gets the arguments unchanged, where RunAt puts
  // "-C" ahead of the subcommand.
  return RunGit(ctx, args, {.WorkDir = std::string(checkout), .Env = GitEnv()});
}

void Ops::ReadConfigurationAhead(const Context& ctx, std::string_view checkout) const {
  // The qualifier is needed: the bare name would find this method again. The environment is the
  // one that the later commands get.
  gitops::ReadConfigurationAhead(ctx, checkout, GitEnv());
}

proc::Env Ops::GitEnv() const {
  proc::Env env = GitEnvironment();
  if (GitSSLNoVerify) env.Set("GIT_SSL_NO_VERIFY", "true");
  return WithRemoteAuth(std::move(env));
}

Result<Hold> Ops::LockRepo(const Context& ctx, std::string_view repo_name) const {
  // Without a lock function the caller gets an empty hold and goes on as if it had the lock.
  if (!GitLock) return Hold();
  return GitLock(ctx, repo_name);
}

std::string Ops::MirrorPath(std::string_view repo_name) const { return path::Join(BareRepoDir, repo_name); }

std::string Ops::WorktreePath(std::string_view repo_name) const { return path::Join(WorktreeDir, repo_name); }

std::string Ops::TaskWorktreePath(std::string_view task_key, std::string_view repo_name) const {
  const std::string name = SafeTaskDir(task_key);
  // The repository's own name is compared too, since its mirror may not exist yet on the first
  // run, and the folder must not change once it does. With a repository or mirror "docs", the key
  // "Docs" gets "Docs.task" both times.
  const bool taken =
      (!BareRepoDir.empty() && EqualFold(repo_name, name)) || HasMirrorNamed(BareRepoDir, name);
  return path::Join(WorktreeDir, taken ? name + ".task" : name);
}

std::string Ops::ResolveToken(std::string_view provider, std::string_view repo_token) const {
  // A local repository gets no token, even if one is stored with it. A provider that is none of
  // those named here falls to the Gitea token.
  if (provider == kProviderLocal) return "";
  if (provider == kProviderGitHub) return Or(repo_token, GithubToken);
  return Or(repo_token, provider == kProviderAzure ? AzureToken : GiteaToken);
}

std::optional<AgentPush> Ops::RepoAgentPushCredential(std::string_view clone_url, std::string_view repo_token,
                                                      std::string_view provider) const {
  // The detected provider picks the token and shapes the credential, so that both follow the same
  // answer.
  const std::string detected = DetectProvider(clone_url, provider);
  return AgentPushCredential(clone_url, ResolveToken(detected, repo_token), detected);
}

}  // namespace qv::gitops
