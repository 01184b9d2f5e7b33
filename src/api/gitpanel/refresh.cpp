/*
 * Brings one repository up to date on request: a local one by a pull in its folder, a hosted one
 * through RefreshRepo with its token resolved first. Refresh loads the repository and builds the
 * git operations, and Update chooses between the two ways. One time limit covers the lookup and
 * git together.
 */
#include "api/gitpanel/refresh.h"

#include <string>

#include "api/redacted.h"
#include "api/repo_lookup.h"
#include "gitops/lock.h"
#include "gitops/ops.h"
#include "gitops/provider.h"
#include "platform/config/config.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::api::gitpanel {
namespace {

constexpr Duration kRefreshLimit = 120s;

Result<gitops::Refreshed> Update(const Context& ctx, const gitops::Ops& git, const Repo& repo) {
  // For a local repository GiteaURL holds the path of its folder.
  if (gitops::IsLocalProvider(repo.Provider)) return OrRedacted(git.PullLocalRepo(ctx, repo.GiteaURL), 502);

  if (repo.CloneURL.empty()) return DetailErr(400, "Repository clone URL is not configured");
  const std::string token = vault::ResolveRefValue(ctx, repo.Token);
  // A repository may have no token, so an empty one is an error only if a reference such as
  // vault:global/MISSING was stored.
  if (token.empty() && vault::IsRefValue(repo.Token)) {
    return DetailErr(502, "Repository access token reference cannot be resolved");
  }
  const gitops::HostedRepo hosted{
      .Name = repo.Name, .CloneURL = repo.CloneURL, .Token = token, .Provider = repo.Provider};
  return OrRedacted(git.RefreshRepo(ctx, hosted, repo.DefaultBranch), 502);
}

}  // namespace

Reply Refresh(const Deps& deps, const Request& request) {
  const CancelScope ctx = request.Ctx.WithTimeout(kRefreshLimit);
  const Repo repo = TRY(RequireRepo(ctx, deps, request));
  // Passes in the advisory lock, which GitPanelOps goes without.
  const gitops::Ops git =
      gitops::FromConfig(*config::Current(), deps.Log, gitops::GitAdvisoryLock(*deps.Pool, deps.Log));
  const gitops::Refreshed refreshed = TRY(Update(ctx, git, repo));
  return WriteJSON(200, {{"ok", true},
                         {"repo_id", repo.ID},
                         {"message", vault::Redact(refreshed.Message).Text},
                         {"cloned", refreshed.Cloned},
                         {"fetched", refreshed.Fetched}});
}

}  // namespace qv::api::gitpanel
