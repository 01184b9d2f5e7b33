/*
 * Describes or starts a deploy command, for one repository or for the system itself. Both handlers
 * get their target from TargetOf, which reads the id, env and action of the request, and both rely
 * on the target's Blocker, so what Describe reports as the reason is what Run refuses with. Run
 * hands an unblocked target to StreamDetached.
 */
#include "api/deploys/routes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api/deploys/stream.h"
#include "base/collections.h"
#include "context/deploy/deploy.h"

namespace qv::api::deploys {
namespace {

// The default target restarts the system itself, so it is never what a bad id falls back on.
Result<deploy::Target> TargetOf(const Deps& deps, const Request& request) {
  const std::string env = request.Query("env");
  const std::string_view action = deploy::NormalizeAction(request.Query("action"));
  // Compared as exact text. The empty string is the route without an id, while "00" is not listed
  // and goes on as a number, to end as 404.
  if (IsOneOf(request.PathValue("id"), {"", "0", "default", "project"})) {
    return deploy::DefaultTargetFor(env, action);
  }
  const int64_t id = TRY(OrError(request.PathInt("id"), 400, "bad repo id"));
  // Starts as "no rows", so an id of 0 or less, or a missing pool, gives 404 without a query.
  Result<deploy::Target> target = db::kErrNoRows;
  if (id > 0 && deps.Pool != nullptr) {
    target = deploy::LoadWithAction(request.Ctx, deps.Pool, id, env, action);
  }
  if (target.Is(db::kErrNoRows)) return ErrorErr(404, "Repository not found");
  // Must come before the last line, which answers the remaining load errors with 404 and would
  // make an outage look like a missing repository.
  if (!target && httpapi::IsDatabaseOutage(target.error()))
    return httpapi::UnavailableErr(target.error(), "error");
  return OrError(std::move(target), 404);
}

Reply Describe(const Deps& deps, const Request& request) {
  const deploy::Target target = TRY(TargetOf(deps, request));
  const std::string blocker = target.Blocker();
  return WriteJSON(200, {{"repo_id", target.RepoID},
                         {"repo", target.Name},
                         {"command", target.DisplayCmd()},
                         {"dir", target.Dir},
                         {"action", target.Action},
                         {"on_success", target.OnSuccess},
                         {"can_deploy", blocker.empty()},
                         {"reason", blocker}});
}

Reply Run(const Deps& deps, const Request& request) {
  const deploy::Target target = TRY(TargetOf(deps, request));
  if (const std::string blocker = target.Blocker(); !blocker.empty()) return ErrorErr(400, blocker);
  return StreamDetached(target, {{"repo", target.Name}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/repos/{id}/deploy", Access::kOpen, std::bind_front(Describe, deps));
  router.Handle("POST /internal/repos/{id}/deploy", Access::kToken, std::bind_front(Run, deps));
  router.Handle("GET /internal/deploy", Access::kOpen, std::bind_front(Describe, deps));
  router.Handle("POST /internal/deploy", Access::kToken, std::bind_front(Run, deps));
}

}  // namespace qv::api::deploys
