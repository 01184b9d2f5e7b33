/*
 * Serves the corpus over HTTP: its statistics, the start of an ingestion, three searches and the
 * evidence behind a hit. Handlers settle which repositories may be used before they touch the
 * corpus. The searches share QueryOf for reading the filters and Answer for the reply, and pass a
 * report between the two that records the scope and how the retrieval went. A task's scope that
 * allows no search is an ordinary answer with zero results, not an error status.
 */
#include "api/corpus/routes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/scope/scope.h"
#include "base/text.h"
#include "knowledge/corpus/evidence.h"
#include "knowledge/corpus/files.h"
#include "knowledge/corpus/jobs.h"
#include "knowledge/corpus/prepare.h"
#include "knowledge/corpus/search.h"
#include "knowledge/embed/embed.h"
#include "platform/events/events.h"
#include "platform/settings/store.h"

namespace qv::api::corpus {
namespace {

namespace kc = qv::corpus;

constexpr int64_t kDefaultLimit = 8;
// Only the search under a task's path has this cap.
constexpr int64_t kTaskMaxLimit = 25;
// The setting corpus_evidence_max_tokens can lower this ceiling but not raise it.
constexpr int64_t kMaxEvidenceTokens = 4000;
// The refusal in EvidenceBounds spells this number out, so the two must change together.
constexpr int64_t kMaxAdjacent = 50;

struct IngestRequest {
  std::string Kind;
  bool Full = false;

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("full", self.Full);
  }
};

// The returned pointer is borrowed from deps. The pool is checked here too, so a caller that got
// an indexer may dereference deps.Pool.
Result<kc::Indexer*> RequireIndexer(const Deps& deps) {
  if (deps.Corpus == nullptr || deps.Pool == nullptr) return DetailErr(503, "database not configured");
  return deps.Corpus.get();
}

// The count is taken from the hits themselves, and extra lets a caller add fields such as an error
// beside them.
Reply Answer(std::vector<kc::Hit> hits, report::Retrieval& report, json::Object extra = {}) {
  const auto count = static_cast<int64_t>(hits.size());
  extra.Set("count", count);
  extra.Set("results", json::Value(hits));
  return WriteJSON(200, report.Response(std::move(extra), count));
}

// The limit is passed in because the routes bound it differently. A route that does not support a
// filter clears it from the returned query.
kc::Query QueryOf(const Request& request, int64_t limit) {
  return {.Text = request.Query("q"),
          .Kind = request.Query("kind"),
          .Language = request.Query("language"),
          .PathPrefix = request.Query("path_prefix"),
          .Limit = limit};
}

Reply Stats(const Deps& deps, const Request& request) {
  const int64_t repo = TRY(scope::RepoOr404(request.Ctx, deps, request));
  kc::Indexer& indexer = *TRY(RequireIndexer(deps));
  return WriteJSON(200, indexer.RepoStats(request.Ctx, deps.Pool, repo));
}

Reply Ingest(const Deps& deps, const Request& request) {
  const int64_t repo = TRY(scope::RepoOr404(request.Ctx, deps, request));
  kc::Indexer& indexer = *TRY(RequireIndexer(deps));
  // A missing or malformed body asks for the code corpus, reusing what is unchanged.
  const IngestRequest body = TRY(httpapi::BindLenientJSON<IngestRequest>(request));
  // The kind is normalised before the claim, so Docs and doc compete for the same one, and an
  // empty kind becomes code.
  const std::string kind = kc::NormKind(body.Kind);
  // The claim is what keeps a second ingestion of this repository and kind from starting, so it
  // must come before Start. Losing it is no failure and answers 200.
  if (!indexer.Claim(repo, kind)) {
    return WriteJSON(200, json::Object{{"ok", true}, {"kind", kind}, {"status", "already running"}});
  }
  db::Pool& pool = *deps.Pool;
  const logging::Logger log = deps.Log;
  // The job goes on after this handler has returned. Capturing the reference pool by reference
  // refers to the pool object itself, not to the local name, so it stays valid as long as the pool
  // lives; the logger and the id are copied.
  indexer.Start(request.Ctx, pool, repo, kind, body.Full, deps.Embedder,
                [&pool, log, repo](const Context& ctx) { return kc::PrepareRoot(ctx, pool, log, repo); });
  return WriteJSON(200, json::Object{{"ok", true},
                                     {"kind", kind},
                                     {"status", "started"},
                                     {"note", "indexing in the background; call corpus_stats to monitor"}});
}

Reply RepoSearch(const Deps& deps, const Request& request) {
  const int64_t repo = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  const int64_t limit = scope::IntParam(request, "limit", kDefaultLimit);
  return Answer(kc::Search(request.Ctx, *deps.Pool, deps.Embedder.get(), deps.Log, repo,
                           QueryOf(request, limit), &report),
                report);
}

Reply TaskSearch(const Deps& deps, const Request& request) {
  const std::string key = request.PathValue("task_key");
  const scope::ScopedTask task = TRY(scope::ScopeTask(request.Ctx, deps, key));
  report::Retrieval report;
  // An id of 0 means that the task has no repository. This is answered with 200, no results and an
  // explanation.
  if (task.Scope.PrimaryRepoID == 0) {
    report.Scope = scope::kScopeNoRepository;
    return Answer({}, report, {{"error", "task has no repo"}});
  }
  const int64_t limit = scope::ClampLimit(request, kDefaultLimit, kTaskMaxLimit);
  // ScopeSearch is given just the primary repository here, whereas SearchAll gives it all the ids
  // the task may read.
  const std::vector<int64_t> primary = {task.Scope.PrimaryRepoID};
  const scope::SearchScope chosen = scope::ScopeSearch(request, primary, task.Scope);
  report.Scope = chosen.Status;
  report.Repos = chosen.Searched;
  report.Denied = chosen.Denied;
  if (!chosen.OK()) return Answer({}, report);

  kc::Query query = QueryOf(request, limit);
  // Under a task's path, language and path_prefix have no effect, even when the request names
  // them.
  query.Language.clear();
  query.PathPrefix.clear();
  std::vector<kc::Hit> hits = chosen.Searched.size() == 1
                                  ? kc::Search(request.Ctx, *deps.Pool, deps.Embedder.get(), deps.Log,
                                               chosen.Searched[0], query, &report)
                                  : kc::SearchRepos(request.Ctx, *deps.Pool, deps.Embedder.get(), deps.Log,
                                                    chosen.Searched, query, &report);
  // Recorded only for a search that ran, since the returns above come first. The hits are counted
  // here before the next statement moves them away.
  events::EmitOn(request.Ctx, deps.Pool, deps.Log, task.ID, 0, "memory_queried",
                 {{"lane", "corpus"}, {"count", static_cast<int64_t>(hits.size())}});
  return Answer(std::move(hits), report);
}

// With a task_key the search stays inside that task's scope; without one it takes the repositories
// named in repo_ids.
Reply SearchAll(const Deps& deps, const Request& request) {
  report::Retrieval report;
  std::vector<int64_t> ids;
  const std::string key = request.Query("task_key");
  if (!key.empty()) {
    if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
    const auto scope = taskscope::ResolveTaskKey(request.Ctx, deps.Pool, deps.Log, key, false);
    if (!scope) return DetailErr(404, "task '{}' not found", key);
    const std::vector<int64_t> readable = scope->ReadableIDs();
    const scope::SearchScope chosen = scope::ScopeSearch(request, readable, *scope);
    report.Scope = chosen.Status;
    report.Repos = chosen.Searched;
    report.Denied = chosen.Denied;
    if (!chosen.OK()) return Answer({}, report);
    ids = chosen.Searched;
  } else {
    // Parsed before the pool is checked, so a malformed list gets 400 even on a worker without a
    // database.
    ids = TRY(OrDetail(scope::RequestedRepoIDs(request), 400, "repo_ids must be comma-separated integers"));
  }
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t limit = scope::IntParam(request, "limit", kDefaultLimit);
  kc::Query query = QueryOf(request, limit);
  query.PathPrefix.clear();
  return Answer(kc::SearchRepos(request.Ctx, *deps.Pool, deps.Embedder.get(), deps.Log, ids, query, &report),
                report);
}

// Everything but the repository and the chunk, checked in the order that decides which refusal is given.
Result<kc::Expansion> EvidenceBounds(const Request& request, db::Pool& pool) {
  // The setting is clamped to 1..4000: 9000 becomes 4000 and 0 becomes 1. The result is both the
  // default and the most a request may ask for.
  const int64_t bound = std::clamp<int64_t>(
      settings::GetInt(request.Ctx, &pool, "corpus_evidence_max_tokens", 2000), 1, kMaxEvidenceTokens);
  kc::Expansion expansion{.Mode = request.Query("expand"), .MaxTokens = bound};
  if (!expansion.Mode.empty() && expansion.Mode != "parent" && expansion.Mode != "adjacent") {
    return DetailErr(400, "expand must be parent or adjacent");
  }
  // A larger request is refused, not cut down: with the setting at 500, max_tokens=501 gets 400.
  if (request.HasQuery("max_tokens")) {
    expansion.MaxTokens =
        TRY(OrDetail(request.QueryInt("max_tokens", 1, bound), 400, "max_tokens exceeds configured bound"));
  }
  const bool adjacent = expansion.Mode == "adjacent";
  if (request.HasQuery("adjacent")) {
    const auto lines = request.QueryInt("adjacent", 0, kMaxAdjacent);
    // Naming adjacent at all requires the matching mode, so adjacent=0 without expand=adjacent is
    // refused too, while with it 0 is valid.
    if (!lines || !adjacent) return DetailErr(400, "adjacent requires expand=adjacent and must be 0..50");
    expansion.Adjacent = *lines;
  } else {
    expansion.Adjacent = adjacent ? 3 : 0;
  }
  return expansion;
}

// The route itself is open, so the handler decides on access: either a task_key whose scope covers
// the repository or an operator.
Reply Evidence(const Deps& deps, const Request& request) {
  const std::string key = request.Query("task_key");
  if (key.empty() && !scope::MemoryOperator(request)) {
    return DetailErr(401, "task scope or operator authentication required");
  }
  const int64_t repo = TRY(scope::PathID(request, "repo_id", "invalid repository"));
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  if (!key.empty()) {
    const auto scope = taskscope::ResolveTaskKey(request.Ctx, deps.Pool, deps.Log, key, false);
    // An unknown task and a repository outside the scope get the same refusal, so the answer does
    // not tell which it was.
    if (!scope || !scope->CanRead(repo)) return DetailErr(403, "repository is outside task scope");
  }
  const std::string revision = request.Query("revision");
  if (IsBlank(revision)) return DetailErr(400, "revision is required");
  const kc::Expansion expansion = TRY(EvidenceBounds(request, *deps.Pool));
  kc::EvidenceAnswer answer =
      kc::ReadEvidence(request.Ctx, *deps.Pool, repo, request.PathValue("chunk_id"), revision, expansion);
  // Set whatever the status is, so a reply without evidence still names the repository.
  answer.Read.RepoID = repo;
  return WriteJSON(answer.Status, answer.Read);
}

}  // namespace

// Each bind_front copies deps, so the corpus and the pool must be set before the routes are
// registered.
void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/repos/{repo_id}/corpus/stats", Access::kOpen, std::bind_front(Stats, deps));
  router.Handle("POST /internal/repos/{repo_id}/corpus/ingest", Access::kToken,
                std::bind_front(Ingest, deps));
  router.Handle("GET /internal/repos/{repo_id}/corpus/search", Access::kOpen,
                std::bind_front(RepoSearch, deps));
  router.Handle("GET /internal/tasks/{task_key}/corpus/search", Access::kOpen,
                std::bind_front(TaskSearch, deps));
  router.Handle("GET /internal/corpus/search", Access::kOpen, std::bind_front(SearchAll, deps));
  router.Handle("GET /internal/repos/{repo_id}/corpus/chunks/{chunk_id}", Access::kOpen,
                std::bind_front(Evidence, deps));
}

}  // namespace qv::api::corpus
