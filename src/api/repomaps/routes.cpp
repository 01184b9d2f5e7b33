/*
 * Serves the symbol map of a checkout, by repository or by task, and the diagram of its folders.
 * Both map routes end in ServeMap, which finds the checkout, builds the map within a character
 * budget and answers through MapAnswer. The diagram takes the shared lookups of repo_lookup
 * instead, so its refusals differ in wording and status.
 */
#include "api/repomaps/routes.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/repo_lookup.h"
#include "context/repomap/repomap.h"

namespace qv::api::repomaps {
namespace {

constexpr int64_t kDefaultChars = 8000;
constexpr int64_t kMaxChars = 40'000;
constexpr Duration kDiagramLimit = 10s;

httpapi::Response MapAnswer(const repomap::Map& map, json::Object about) {
  about.Merge({{"text", map.Text},
               {"files", map.Files},
               {"symbols", map.Symbols},
               {"chars", map.Chars},
               {"truncated", map.Truncated}});
  return WriteJSON(200, about);
}

// The caller must have passed RequirePool, since the pool is dereferenced unchecked. Apart from an
// unknown id, a database error goes on unchanged and is not made a 503 as in RequireRepo.
Reply ServeMap(const Deps& deps, const Request& request, int64_t repo_id) {
  const Result<Repo> found = ReadRepo(request.Ctx, *deps.Pool, repo_id);
  if (found.Is(db::kErrNoRows)) return DetailErr(404, "repo not found: {}", repo_id);
  const Repo repo = TRY(found);
  const std::string checkout = repo.CheckoutPath();
  if (checkout.empty()) return DetailErr(404, "repo '{}' is not checked out on this host", repo.Name);

  // Without a usable max_chars the budget is 8000, and a larger wish is capped, so 100000 becomes
  // 40000. The reply repeats the subfolder that SafeSubdir settled on, not the one asked for, so a
  // caller can see when the whole checkout was mapped instead.
  const repomap::Options options{
      .MaxChars = std::min(request.QueryInt("max_chars", 1).value_or(kDefaultChars), kMaxChars),
      .Subdir = repomap::SafeSubdir(checkout, request.Query("subdir")),
      .Log = deps.Log};
  return MapAnswer(repomap::Build(checkout, options),
                   {{"repo_id", repo_id}, {"repo", repo.Name}, {"subdir", options.Subdir}});
}

Reply RepoMap(const Deps& deps, const Request& request) {
  // Comes before the id is parsed, so without a database even a malformed id gets the 503.
  TRY(deps.RequirePool());
  return ServeMap(deps, request,
                  TRY(OrDetail(request.PathInt("repo_id"), 422, "repo_id must be an integer")));
}

Reply TaskMap(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::string key = request.PathValue("task_key");
  // Two kinds of nothing are kept apart: no row means an unknown task and a 404, while a row with
  // a NULL repo_id is a task without a repository. If several tasks share the key, the one with
  // the highest id counts.
  const auto found = pool.QueryOne<std::optional<int64_t>>(
      request.Ctx, "SELECT repo_id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", key);
  if (found.Is(db::kErrNoRows)) return DetailErr(404, "task not found: {}", key);
  if (const std::optional<int64_t> repo_id = TRY(found)) return ServeMap(deps, request, *repo_id);
  // An empty map with status 200, so that the usual fields are there with zero counts.
  return MapAnswer({}, {{"repo_id", nullptr}, {"detail", "task is not tied to a repository"}});
}

Reply Diagram(const Deps& deps, const Request& request) {
  // One limit for the database lookup and the diagram together.
  const CancelScope ctx = request.Ctx.WithTimeout(kDiagramLimit);
  const Repo repo = TRY(RequireRepo(ctx, deps, request));
  const std::string checkout = TRY(RequireCheckout(repo));
  const Result<repomap::Diagram> diagram = repomap::BuildMermaid(ctx, checkout, repo.Name);
  if (!diagram) return DetailErr(500, "Could not read repository folders for the diagram");
  return WriteJSON(200, {{"repo_id", repo.ID}, {"mermaid", diagram->Mermaid}, {"stats", diagram->Stats}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // bind_front stores its own copy of deps, so the handlers do not refer to the caller's object.
  router.Handle("GET /internal/tasks/{task_key}/repo-map", Access::kOpen, std::bind_front(TaskMap, deps));
  router.Handle("GET /internal/repos/{repo_id}/repo-map", Access::kOpen, std::bind_front(RepoMap, deps));
  router.Handle("GET /internal/repos/{repo_id}/diagram", Access::kOpen, std::bind_front(Diagram, deps));
}

}  // namespace qv::api::repomaps
