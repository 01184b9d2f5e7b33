/*
 * Loads one repository for a route and turns each failure into a refusal. ReadRepo hands database
 * errors on unchanged, for callers that word their own; the RequireRepo pair builds on it.
 */
#include "api/repo_lookup.h"

#include "base/text.h"
#include "context/reporefs/reporefs.h"

namespace qv::api {

std::string Repo::CheckoutPath() const { return reporefs::RepoPath(Provider, GiteaURL, Name); }

Result<Repo> ReadRepo(const Context& ctx, db::Execer& db, int64_t id) {
  // The columns must stay in the order of Repo's fields. COALESCE is there because those fields
  // cannot hold NULL; NULLIF makes an empty branch read as 'main' too.
  constexpr std::string_view kSelect = R"(
      SELECT id, name, COALESCE(provider, ''), COALESCE(gitea_url, ''), COALESCE(clone_url, ''),
             COALESCE(NULLIF(default_branch, ''), 'main'), COALESCE(gitea_token, '')
      FROM repos WHERE id = $1::bigint)";
  return db.QueryOne<Repo>(ctx, kSelect, id);
}

Result<Repo> RequireRepo(const Context& ctx, const Deps& deps, const Request& request) {
  const int64_t id = TRY(OrDetail(request.PathID("repo_id"), 400, "repo_id must be a positive integer"));
  return RequireRepo(ctx, *TRY(deps.RequirePool()), id);
}

Result<Repo> RequireRepo(const Context& ctx, db::Execer& db, int64_t id) {
  Result<Repo> repo = ReadRepo(ctx, db, id);
  // Has to come before the general check, which would turn an unknown id into a 503.
  if (repo.Is(db::kErrNoRows)) return DetailErr(404, "Repository not found");
  if (!repo) return DetailErr(503, "Could not load repository");
  return repo;
}

Result<std::string> RequireCheckout(const Repo& repo) {
  return OrDetail(NilIfEmpty(repo.CheckoutPath()), 404, "Repository is not checked out on this host");
}

}  // namespace qv::api
