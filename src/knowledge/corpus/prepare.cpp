/*
 * Finds the folder from which a repository is indexed: the local folder of a local provider,
 * otherwise a reference worktree that git brings up to hand. Preparations of one repository take
 * turns, and each failure comes back as an error without a folder.
 */
#include "knowledge/corpus/prepare.h"

#include <tuple>

#include "base/sync.h"
#include "gitops/lock.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "gitops/provider.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::corpus {
namespace {

// One set of locks for the whole process, made at first use and keyed by repository ID.
KeyedMutex& RootLocks() {
  static KeyedMutex locks;
  return locks;
}

// Filled from the columns of kSelect by position, so both must keep the same order; LocalRoot
// receives gitea_url.
struct Row {
  std::string Name;
  std::string Provider;
  std::string LocalRoot;
  std::string CloneURL;
  std::string Branch;
  std::string Token;
};

}  // namespace

Result<std::string> PrepareRoot(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                int64_t repo_id) {
  constexpr std::string_view kSelect = R"(
      SELECT COALESCE(name, ''), COALESCE(provider, ''), COALESCE(gitea_url, ''), COALESCE(clone_url, ''),
             COALESCE(default_branch, 'main'), COALESCE(gitea_token, '')
      FROM repos WHERE id = $1::bigint)";
  // Held until the method returns, so the `code` and `doc` jobs of one repository do not prepare
  // the same folder at once.
  const Hold slot = TRY(RootLocks().Lock(ctx, std::to_string(repo_id)));
  const Result<Row> repo = pool.QueryOne<Row>(ctx, kSelect, repo_id);
  if (!repo) return Errorf("could not load repository for indexing");

  if (gitops::IsLocalProvider(repo->Provider)) {
    const std::string root = TRY(gitops::ResolveLocalRoot(repo->LocalRoot));
    if (!os::IsDir(root)) return Errorf("local repo root not available on this worker");
    return root;
  }
  if (repo->CloneURL.empty()) return Errorf("repository clone URL is not configured");
  std::string token = repo->Token;
  if (vault::IsRefValue(token)) {
    token = vault::ResolveRefValue(ctx, token);
    // Only a reference that yields nothing is an error; a repository without any token goes on
    // with an empty one.
    if (token.empty()) return Errorf("repository access token reference cannot be resolved");
  }
  // Registered before git uses the token, since git's errors end up in RunClaimed, which redacts
  // them.
  vault::RegisterNamed("GITEA_TOKEN", token);
  // RootLocks reaches no further than this process; the advisory lock lives in the database, which
  // other workers share.
  const gitops::Ops git =
      gitops::FromConfig(*config::Current(), log, gitops::PolledGitAdvisoryLock(pool, log));
  return git.EnsureReferenceWorktree(
      ctx, {.Name = repo->Name, .CloneURL = repo->CloneURL, .Token = token, .Provider = repo->Provider},
      repo->Branch);
}

}  // namespace qv::corpus
