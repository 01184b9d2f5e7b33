/*
 * Runs corpus ingestions so that a repository and kind has at most one at a time in this process,
 * and reports how they went. Work goes from a claim in the shared registry to RunClaimed, which
 * finds the folder, ingests it, records the outcome and gives the claim back. The registry lives
 * in memory behind one lock, held only for short lookups and updates and not during an ingestion.
 * The statistics join that memory with what the database says is published.
 */
#include "knowledge/corpus/jobs.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "knowledge/corpus/files.h"
#include "knowledge/corpus/generations.h"
#include "knowledge/corpus/ingest.h"
#include "knowledge/corpus/search.h"
#include "os/crash.h"
#include "os/fs.h"
#include "vault/redactor.h"

namespace qv::corpus {
namespace {

constexpr std::string_view kUnloadable =
    "Repository index chunks could not be loaded. Rebuild the repository indexes if the problem persists.";

// Kind 'code' of repository 7 becomes "code:7". IsIndexing takes the key apart again, so a kind
// must not contain a colon.
std::string JobKey(int64_t repo_id, std::string_view kind) { return fmt::format("{}:{}", kind, repo_id); }

}  // namespace

// Looking and inserting are one step under the lock, so of two callers exactly one gets true. The
// kind is used as given, while the lookups of time and error normalise theirs: claim with a
// normalised kind, or they will not find the outcome.
bool Indexer::Claim(int64_t repo_id, std::string_view kind) {
  const std::string key = JobKey(repo_id, kind);
  auto registry = registry_.Lock();
  if (!registry->Indexing.insert(key).second) return false;
  registry->Errors.erase(key);
  return true;
}

void Indexer::Start(const Context& origin, db::Pool& pool, int64_t repo_id, std::string_view kind, bool full,
                    std::shared_ptr<embed::Embedder> embedder, RootFunc root) {
  // The task may outlive this call, so it owns a copy of the kind and shares the embedder. The
  // pool is held by reference and must outlive the task.
  background_.Go(origin, "corpus ingest",
                 [this, &pool, repo_id, kind = std::string(kind), full, embedder = std::move(embedder),
                  root = std::move(root)](const Context& ctx) {
                   RunClaimed(ctx, pool, repo_id, kind, full, embedder.get(), root);
                 });
}

void Indexer::AutoIndex(const Context& origin, db::Pool& pool, std::shared_ptr<embed::Embedder> embedder,
                        int64_t repo_id) {
  const std::string root = RepoRoot(origin, pool, repo_id);
  if (!os::IsDir(root)) return;
  // Only spares starting a needless task. A kind claimed after this look is still caught by Claim
  // in RunJob.
  const std::vector<std::string> busy = IsIndexing(repo_id);
  for (const std::string_view kind : {kCode, kDoc}) {
    if (std::ranges::find(busy, kind) != busy.end()) continue;
    background_.Go(origin, "corpus ingest", [this, &pool, embedder, repo_id, root, kind](const Context& ctx) {
      RunJob(ctx, pool, repo_id, root, kind, false, embedder.get());
    });
  }
}

// The caller must hold the claim, because the end of this method releases it whatever happened. A
// folder that cannot be had, a failed ingestion and a crash all end up as text in `error`; an
// empty `error` means there is nothing to record.
void Indexer::RunClaimed(const Context& parent, db::Pool& pool, int64_t repo_id, std::string_view kind,
                         bool full, embed::Embedder* embedder, const RootFunc& root) {
  const CancelScope ctx = parent.WithTimeout(kIngestLimit);
  std::string error;
  // A crash in the folder function or the ingestion is caught here, so the code below still runs.
  // Otherwise the pair would stay claimed and could not be indexed again.
  const std::optional<os::Crash> crash = os::CatchCrash([&] {
    const Result<std::string> folder = root(ctx);
    if (!folder) {
      error = folder.error().Message();
      return;
    }
    const IngestResult result =
        Ingest(ctx, {.Pool = &pool, .Embedder = embedder, .Log = logging::Default(), .RepoID = repo_id},
               *folder, kind, full);
    if (result.OK) {
      // Takes the registry lock itself, so it is called before the block below that holds it.
      MarkIngested(repo_id, kind, ctx.Now());
    } else {
      error = result.Error;
    }
    log_.Info("corpus ingest done", {{"repo", repo_id},
                                     {"kind", kind},
                                     {"ok", result.OK},
                                     {"files", result.FilesIndexed},
                                     {"chunks", result.ChunksWritten}});
  });
  if (crash) error = "indexing failed: " + crash->What;
  // Redacted before it is stored or logged, as LastIngestError and RepoStats hand the text out.
  error = vault::Redact(error).Text;
  {
    // Storing the error and releasing the claim share one lock. Nobody sees the pair idle without
    // its error, and a new claim cannot come in between and have this old error put back after
    // clearing it.
    auto registry = registry_.Lock();
    const std::string key = JobKey(repo_id, kind);
    if (!error.empty()) registry->Errors[key] = error;
    registry->Indexing.erase(key);
  }
  if (!error.empty()) log_.Error("corpus ingest failed", {{"repo", repo_id}, {"kind", kind}, {"err", error}});
}

void Indexer::RunJob(const Context& ctx, db::Pool& pool, int64_t repo_id, std::string root,
                     std::string_view given_kind, bool full, embed::Embedder* embedder) {
  // Normalised before claiming, so "docs" and "doc" compete for the same claim.
  const std::string kind = NormKind(given_kind);
  if (!Claim(repo_id, kind)) return;
  RunClaimed(ctx, pool, repo_id, kind, full, embedder,
             [root = std::move(root)](const Context&) -> Result<std::string> { return root; });
}

std::vector<std::string> Indexer::IsIndexing(int64_t repo_id) const {
  std::vector<std::string> kinds;
  // The whole part after the colon is compared: for repository 7, "code:7" matches and "code:17"
  // does not.
  const std::string suffix = fmt::format(":{}", repo_id);
  const auto registry = registry_.Lock();
  for (const std::string& key : registry->Indexing) {
    const auto [kind, rest, found] = Cut(key, ":");
    if (found && rest == suffix.substr(1)) kinds.emplace_back(kind);
  }
  std::ranges::sort(kinds);
  return kinds;
}

std::optional<Time> Indexer::LastIngestAt(int64_t repo_id, std::string_view kind) const {
  const auto registry = registry_.Lock();
  const auto found = registry->Ingested.find(JobKey(repo_id, NormKind(kind)));
  if (found == registry->Ingested.end()) return std::nullopt;
  return found->second;
}

std::string Indexer::LastIngestError(int64_t repo_id, std::string_view kind) const {
  const auto registry = registry_.Lock();
  const auto found = registry->Errors.find(JobKey(repo_id, NormKind(kind)));
  return found == registry->Errors.end() ? "" : found->second;
}

void Indexer::MarkIngested(int64_t repo_id, std::string_view kind, Time at) {
  registry_.Lock()->Ingested[JobKey(repo_id, kind)] = at;
}

// Fills a map by kind in layers, each overriding the one before: older chunk rows, then
// generations, then the latest attempts. This worker's own times and errors are laid over the
// result last.
Stats Indexer::RepoStats(const Context& ctx, db::Pool* pool, int64_t repo_id) const {
  // Counts corpus_chunks only for kinds without a publication, so that a published kind is not
  // described by its older rows.
  constexpr std::string_view kLegacy = R"(
      SELECT kind, COUNT(*), COUNT(DISTINCT path), MAX(updated_at) FROM corpus_chunks c
      WHERE repo_id = $1::bigint
        AND NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE p.repo_id = c.repo_id AND p.kind = c.kind)
      GROUP BY kind)";
  std::map<std::string, KindStats> kinds;
  // Wrapped in a lambda so that a failing TRY ends only the loading; the method still returns the
  // repository and what is being indexed.
  const Status loaded = [&]() -> Status {
    if (pool == nullptr) return Errorf("database not configured");
    for (const auto& [kind, chunks, files, updated] :
         TRY((pool->Query<std::tuple<std::string, int64_t, int64_t, std::optional<Time>>>(ctx, kLegacy,
                                                                                          repo_id)))) {
      kinds[kind] = {.LastIndexed = updated, .Chunks = chunks, .Files = files};
    }
    // One read-only snapshot for the state, so that its parts agree even if a build publishes
    // meanwhile.
    db::Tx tx = TRY(pool->Begin(ctx, {.RepeatableRead = true, .ReadOnly = true}));
    report::Retrieval state;
    TRY(RetrievalState(ctx, tx, repo_id, "", "", state));
    for (const report::CorpusGeneration& generation : state.Generations) {
      KindStats entry{.LastIndexed = generation.CompletedAt,
                      .Chunks = generation.Chunks,
                      .Files = generation.Files,
                      .LastIngestAt = generation.CompletedAt,
                      .Generation = generation,
                      .Coverage = Coverage(generation.Chunks, generation.Embedded),
                      .CoverageCounts = report::CoverageCounts{.Embedded = generation.Embedded,
                                                               .Total = generation.Chunks}};
      // The new entry replaces the older one entirely, except that for ID 0 the date found in
      // corpus_chunks is carried over. It must be read before the assignment below overwrites it.
      if (generation.ID == 0 && kinds.contains(generation.Kind))
        entry.LastIndexed = kinds[generation.Kind].LastIndexed;
      kinds[generation.Kind] = std::move(entry);
    }
    for (const report::CorpusGenerationAttempt& attempt : state.GenerationAttempts) {
      // Creates the entry if there is none, so a kind that never got published still shows its
      // attempt.
      kinds[attempt.Kind].LatestAttempt = attempt;
    }
    return {};
  }();

  Stats stats{.RepoID = repo_id, .Indexing = IsIndexing(repo_id)};
  for (const auto& [kind, into] : {std::pair{kCode, &stats.Code}, std::pair{kDoc, &stats.Doc}}) {
    // The figures are dropped for a general message, which also takes the place of the kind's last
    // ingestion error.
    if (!loaded) {
      *into = {.Error = std::string(kUnloadable)};
      continue;
    }
    *into = kinds[std::string(kind)];
    // A success seen by this worker takes precedence over the completion time of the generation,
    // which stays when this worker has none.
    if (const std::optional<Time> at = LastIngestAt(repo_id, kind)) into->LastIngestAt = at;
    into->Error = LastIngestError(repo_id, kind);
  }
  return stats;
}

}  // namespace qv::corpus
