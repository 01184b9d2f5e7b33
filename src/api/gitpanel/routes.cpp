/*
 * Registers the git panel's routes and puts the same steps before each operation in the table: set
 * the time limit, load the repository, find its checkout, refuse a change to one that is not
 * local, then run the handler. The refresh bypasses these steps, as it must also work for a hosted
 * repository that has no checkout yet.
 */
#include "api/gitpanel/routes.h"

#include <functional>
#include <string>
#include <string_view>

#include "api/gitpanel/panel.h"
#include "api/gitpanel/refresh.h"
#include "api/repo_lookup.h"
#include "gitops/provider.h"

namespace qv::api::gitpanel {
namespace {

struct Operation {
  std::string_view Pattern;
  Access Who;
  Duration Limit;
  Reply (*Run)(const Panel& panel, const Request& request);
  std::string_view Change = {};  // What an operation that changes the checkout is called.
};

// A row that changes the checkout needs its last field: Serve refuses hosted repositories by it
// and names it in the 409. Without it the operation would run on the worker's copy.
constexpr Operation kOperations[] = {
    {"GET /internal/repos/{repo_id}/git/status", Access::kOpen, 20s, ShowStatus},
    {"GET /internal/repos/{repo_id}/git/diff", Access::kOpen, 20s, ShowDiff},
    {"POST /internal/repos/{repo_id}/git/commit", Access::kToken, 60s, Commit, "Commit"},
    {"POST /internal/repos/{repo_id}/git/push", Access::kStrict, 120s, Push, "Push"},
    {"POST /internal/repos/{repo_id}/git/sync", Access::kToken, 120s, Sync, "Sync"},
    {"POST /internal/repos/{repo_id}/git/discard", Access::kStrict, 60s, Discard, "Discard"},
    {"POST /internal/repos/{repo_id}/git/stash-push", Access::kToken, 60s, StashPush, "Stash push"},
    {"POST /internal/repos/{repo_id}/git/stash-pop", Access::kToken, 60s, StashPop, "Stash pop"},
};

Reply Serve(const Deps& deps, const Operation& operation, const Request& request) {
  const CancelScope ctx = request.Ctx.WithTimeout(operation.Limit);
  const Repo repo = TRY(RequireRepo(ctx, deps, request));
  const std::string checkout = TRY(RequireCheckout(repo));
  if (!operation.Change.empty() && !gitops::IsLocalProvider(repo.Provider)) {
    return DetailErr(
        409, "{} is available for Local repositories only — this checkout is the worker's reference copy",
        operation.Change);
  }
  const gitops::Ops git = GitPanelOps(deps);
  // The panel only refers to these locals, so a handler must not keep it after returning.
  return operation.Run({.Ctx = ctx, .Pool = *deps.Pool, .Git = git, .Repo = repo, .Path = checkout}, request);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("POST /internal/repos/{repo_id}/refresh-git", Access::kToken, std::bind_front(Refresh, deps));
  for (const Operation& operation : kOperations) {
    // bind_front copies the operation and deps, so the handler does not depend on the loop
    // variable.
    router.Handle(operation.Pattern, operation.Who, std::bind_front(Serve, deps, operation));
  }
}

}  // namespace qv::api::gitpanel
