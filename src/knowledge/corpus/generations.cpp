/*
 * Carries a generation from creation to publication and reports on what is published.
 * BeginGeneration remembers the published id as Base, the partition is then filled, partly by
 * ReuseFile copying from Base, and PublishGeneration moves the publication only if it still names
 * Base. A generation leaves 'building' once, for 'complete' or 'failed': both updates require that
 * state, so the first to commit decides. Beginning and publishing take the repository's advisory
 * lock inside their transactions, which frees it at the end. RetrievalState only reads the tables
 * and, given a root, compares the recorded revision with the files on disk.
 */
#include "knowledge/corpus/generations.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "knowledge/corpus/chunk.h"
#include "knowledge/corpus/files.h"

namespace qv::corpus {
namespace {

// Bounds the one statement of FailGeneration, which runs when the caller's own time may already be
// used up.
constexpr Duration kFailLimit = 5s;

// Gives 0 when nothing is published for the kind. BeginGeneration stores that as Base, so a first
// build passes the same comparison in PublishGeneration as a later one.
Result<int64_t> Published(const Context& ctx, db::Execer& db, int64_t repo_id, std::string_view kind) {
  constexpr std::string_view kSelect =
      "SELECT generation_id FROM corpus_publications WHERE repo_id = $1::bigint AND kind = $2";
  return TRY(db.QueryOptional<int64_t>(ctx, kSelect, repo_id, kind)).value_or(0);
}

// A partition that was just filled keeps the entries of its text indexes in their pending lists, which every
// search would read through, and it has no statistics: the planner reads all its chunks in place of using
// those indexes, until the autovacuum comes by. The statistics are those of the columns that searches
// select by.
Status PrepareForSearches(const Context& ctx, db::Pool& pool, int64_t generation_id) {
  const std::string partition = fmt::format("corpus_generation_{}", generation_id);
  // The index functions run for their effect. Wrapping them in count() yields exactly one row,
  // which QueryOne can read even if the partition has no GIN index.
  constexpr std::string_view kCleanPendingLists = R"(
      SELECT count(gin_clean_pending_list(i.indexrelid)) FROM pg_index i
      JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam
      WHERE i.indrelid = $1::regclass AND a.amname = 'gin')";
  TRY(pool.QueryOne<int64_t>(ctx, kCleanPendingLists, partition));
  // ANALYZE takes no bind parameters, hence the formatted partition name.
  TRY(pool.Exec(ctx,
                fmt::format("ANALYZE {} (repo_id, kind, path, content_tsv, identifier_terms)", partition)));
  return {};
}

}  // namespace

Result<report::CorpusGeneration> BeginGeneration(const Context& ctx, db::Pool& pool,
                                                 const embed::Embedder* embedder, int64_t repo_id,
                                                 std::string_view kind) {
  embed::Identity identity = embedder == nullptr ? embed::Identity() : embedder->Identity();
  // An identity that is not valid is recorded as the empty one, the same as having no embedder,
  // and EmbedChunks then leaves the chunks without vectors.
  if (!identity.Valid()) identity = {};

  // The row, the partition and its check are created in one transaction, as PostgreSQL can roll
  // DDL back together with the insert.
  db::Tx tx = TRY(pool.Begin(ctx));
  // The repository first, then the lock that serialises partition DDL, as every path that takes both does.
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", repo_id));
  // The two-integer form of the lock has a key space of its own, so it cannot collide with a
  // repository id used as the single bigint key.
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('quorvantelisk:corpus-ddl'), 0)"));
  report::CorpusGeneration generation{.Kind = std::string(kind),
                                      .Policy = std::string(kChunkPolicy),
                                      .Identity = identity,
                                      .State = "building"};
  // Read under the repository lock, so no PublishGeneration for this repository can commit between
  // this read and the insert.
  generation.Base = TRY(Published(ctx, tx, repo_id, kind));
  constexpr std::string_view kInsert = R"(
      INSERT INTO corpus_generations (repo_id, kind, chunk_policy, embedding_model, embedding_version,
                                      embedding_dimension)
      VALUES ($1::bigint, $2, $3, $4, $5, $6) RETURNING id)";
  generation.ID = TRY(tx.QueryOne<int64_t>(ctx, kInsert, repo_id, kind, kChunkPolicy, identity.Model,
                                           identity.Version, identity.Dimension));
  // The partition holds exactly one list value, the generation's id, so inserts into the parent
  // table with that generation_id land here.
  TRY(tx.Exec(ctx, fmt::format("CREATE TABLE corpus_generation_{0} PARTITION OF corpus_generation_chunks "
                               "FOR VALUES IN ({0})",
                               generation.ID)));
  // Holds each vector to the dimension recorded in the generation's row; chunks without a vector
  // pass through the NULL branch.
  TRY(tx.Exec(ctx, fmt::format("ALTER TABLE corpus_generation_{} ADD CHECK (embedding IS NULL OR "
                               "vector_dims(embedding) = {})",
                               generation.ID, identity.Dimension)));
  TRY(tx.Commit(ctx));
  return generation;
}

Result<std::map<std::string, std::string>> ReusableFiles(const Context& ctx, db::Pool& pool,
                                                         const report::CorpusGeneration& generation) {
  // Policy, model, version and dimension must all match, since a copied chunk keeps its old
  // boundaries and vector. For dimension 0 the test for missing vectors is skipped. Otherwise one
  // chunk without a vector excludes its whole file, which gives that file another chance to be
  // embedded. A file with no chunks at all still qualifies.
  constexpr std::string_view kSelect = R"(
      SELECT f.path, f.file_sha FROM corpus_generation_files f JOIN corpus_generations g ON g.id = f.generation_id
      WHERE g.id = $1::bigint AND g.state = 'complete' AND g.chunk_policy = $2 AND g.embedding_model = $3
        AND g.embedding_version = $4 AND g.embedding_dimension = $5::int
        AND ($5::int = 0 OR NOT EXISTS (
              SELECT 1 FROM corpus_generation_chunks c
              WHERE c.generation_id = g.id AND c.path = f.path AND c.embedding IS NULL)))";
  std::map<std::string, std::string> files;
  // Without a base there is nothing to copy, and each file is chunked anew.
  if (generation.Base == 0) return files;
  const embed::Identity& identity = generation.Identity;
  for (auto& [path, sha] : TRY((pool.Query<std::pair<std::string, std::string>>(
           ctx, kSelect, generation.Base, generation.Policy, identity.Model, identity.Version,
           identity.Dimension)))) {
    files.emplace(std::move(path), std::move(sha));
  }
  return files;
}

Result<int64_t> ReuseFile(const Context& ctx, db::Pool& pool, const report::CorpusGeneration& generation,
                          std::string_view path, std::string_view file_sha) {
  // Only generation_id changes; content, vector and evidence are taken over as they are, so no
  // embedder is called.
  constexpr std::string_view kCopy = R"(
      INSERT INTO corpus_generation_chunks (generation_id, repo_id, kind, path, language, chunk_idx, content,
                                            file_sha, embedding, evidence)
      SELECT $1::bigint, repo_id, kind, path, language, chunk_idx, content, file_sha, embedding, evidence
      FROM corpus_generation_chunks WHERE generation_id = $2::bigint AND path = $3)";
  db::Tx tx = TRY(pool.Begin(ctx));
  const int64_t copied = TRY(tx.Exec(ctx, kCopy, generation.ID, generation.Base, path));
  // Written in the same transaction as the chunks, and also when none were copied: this row is
  // what marks the file as part of the generation for later reuse and for the file count.
  TRY(tx.Exec(
      ctx, "INSERT INTO corpus_generation_files (generation_id, path, file_sha) VALUES ($1::bigint, $2, $3)",
      generation.ID, path, file_sha));
  TRY(tx.Commit(ctx));
  return copied;
}

Status PublishGeneration(const Context& ctx, db::Pool& pool, int64_t repo_id,
                         const report::CorpusGeneration& generation, std::string_view revision) {
  // The counts are taken from the stored rows, so reused and newly written files are both
  // included. The last condition makes the update match no row if the generation was failed or
  // completed in the meantime.
  constexpr std::string_view kComplete = R"(
      UPDATE corpus_generations SET state = 'complete', completed_at = NOW(), source_revision = $2,
        files = (SELECT count(*) FROM corpus_generation_files WHERE generation_id = $1::bigint),
        chunks = (SELECT count(*) FROM corpus_generation_chunks WHERE generation_id = $1::bigint),
        embedded = (SELECT count(*) FROM corpus_generation_chunks
                    WHERE generation_id = $1::bigint AND embedding IS NOT NULL)
      WHERE id = $1::bigint AND state = 'building')";
  // The first publication of a kind inserts the row; later ones only redirect it, so there is at
  // most one for each repository and kind.
  constexpr std::string_view kPublish = R"(
      INSERT INTO corpus_publications (repo_id, kind, generation_id) VALUES ($1::bigint, $2, $3::bigint)
      ON CONFLICT (repo_id, kind) DO UPDATE SET generation_id = EXCLUDED.generation_id)";
  // Done before the transaction, so the repository lock is not held during the index and
  // statistics work, and before the switch, so that searches do not meet an unprepared partition.
  TRY(PrepareForSearches(ctx, pool, generation.ID));
  db::Tx tx = TRY(pool.Begin(ctx));
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", repo_id));
  // If two builds both began on base 7 and one has published 8, the other reads 8 here, differs
  // from its base 7 and gives up rather than replace the newer corpus.
  if (TRY(Published(ctx, tx, repo_id, generation.Kind)) != generation.Base) return kErrSuperseded;
  if (TRY(tx.Exec(ctx, kComplete, generation.ID, revision)) != 1) return kErrNotBuilding;
  TRY(tx.Exec(ctx, kPublish, repo_id, generation.Kind, generation.ID));
  return tx.Commit(ctx);
}

void FailGeneration(db::Pool& pool, int64_t generation_id) {
  // A context of its own, because a cancelled or expired caller is a usual reason for a build to
  // fail.
  const CancelScope ctx = Context::Background().WithTimeout(kFailLimit);
  pool.Exec(ctx,
            "UPDATE corpus_generations SET state = 'failed' WHERE id = $1::bigint AND state = 'building'",
            generation_id)
      .Ignore();
}

// Counts 0/0 give "empty", 10/0 "none", 10/4 "partial" and 10/10 "complete". The total is tested
// first, as 0/0 would otherwise read as "none".
std::string Coverage(int64_t chunks, int64_t embedded) {
  if (chunks == 0) return "empty";
  if (embedded == 0) return "none";
  return embedded == chunks ? "complete" : "partial";
}

Status RetrievalState(const Context& ctx, db::Execer& tx, int64_t repo_id, std::string_view kind,
                      std::string_view root, report::Retrieval& retrieval) {
  // The first half gives the published generation of each kind, joined with the newest one by id,
  // which may be a later build that failed or is still running. The second half stands in for
  // kinds that have no publication but do have rows with evidence in corpus_chunks; it reports
  // them under id 0 and state 'legacy'.
  constexpr std::string_view kGenerations = R"(
      SELECT g.id, g.kind, g.chunk_policy, g.embedding_model, g.embedding_version, g.embedding_dimension, g.state,
             g.completed_at, COALESCE(g.source_revision, ''), g.files, g.chunks, g.embedded, latest.id, latest.state
      FROM corpus_publications p JOIN corpus_generations g ON g.id = p.generation_id
      JOIN LATERAL (SELECT id, state FROM corpus_generations
                    WHERE repo_id = p.repo_id AND kind = p.kind ORDER BY id DESC LIMIT 1) latest ON true
      WHERE p.repo_id = $1::bigint AND ($2 = '' OR p.kind = $2)
      UNION ALL
      SELECT 0, c.kind, 'legacy', 'BAAI/bge-base-en-v1.5', 'v1.5', 768, 'legacy', NULL, '',
             count(DISTINCT c.path)::int, count(*)::int, count(c.embedding)::int, 0, 'legacy'
      FROM corpus_chunks c
      WHERE c.repo_id = $1::bigint AND ($2 = '' OR c.kind = $2) AND c.evidence IS NOT NULL
        AND NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE p.repo_id = c.repo_id AND p.kind = c.kind)
      GROUP BY c.kind)";
  // DISTINCT ON keeps the first row of each kind, and the descending id makes that the newest
  // attempt. Kinds that were never published appear here too.
  constexpr std::string_view kAttempts = R"(
      SELECT DISTINCT ON (kind) id, kind, state, started_at FROM corpus_generations
      WHERE repo_id = $1::bigint AND ($2 = '' OR kind = $2) ORDER BY kind, id DESC)";
  using Row = std::tuple<int64_t, std::string, std::string, std::string, std::string, int64_t, std::string,
                         std::optional<Time>, std::string, int64_t, int64_t, int64_t, int64_t, std::string>;

  retrieval.Generations.clear();
  retrieval.TotalChunks = 0;
  retrieval.EmbeddedChunks = 0;
  for (auto& [id, row_kind, policy, model, version, dimension, state, completed, revision, files, chunks,
              embedded, latest_id, latest_state] : TRY(tx.Query<Row>(ctx, kGenerations, repo_id, kind))) {
    report::CorpusGeneration generation{
        .ID = id,
        .Kind = row_kind,
        .Policy = policy,
        .Identity = {.Model = model, .Version = version, .Dimension = dimension},
        .State = state,
        .CompletedAt = completed,
        .Revision = revision,
        .Files = files,
        .Chunks = chunks,
        .Embedded = embedded,
        .LatestState = latest_state,
        .LatestID = latest_id,
        .Freshness = "unknown"};
    // Legacy rows carry id 0 and no revision to compare, so they stay "unknown". So does a
    // generation whose files cannot be read now.
    if (id != 0 && !root.empty()) {
      if (const Result<std::string> current = SourceRevision(ctx, root, row_kind)) {
        // A change of chunk policy makes a generation stale even when its files are untouched.
        generation.Freshness = *current != revision || policy != kChunkPolicy ? "stale" : "current";
      }
    }
    retrieval.Generations.push_back(std::move(generation));
  }
  retrieval.GenerationAttempts.clear();
  for (auto& [id, row_kind, state, started] :
       TRY((tx.Query<std::tuple<int64_t, std::string, std::string, Time>>(ctx, kAttempts, repo_id, kind)))) {
    retrieval.GenerationAttempts.push_back(
        {.ID = id, .Kind = std::move(row_kind), .State = std::move(state), .StartedAt = started});
  }

  bool stale = false;
  bool unknown = false;
  for (const report::CorpusGeneration& generation : retrieval.Generations) {
    stale = stale || generation.Freshness == "stale";
    unknown = unknown || generation.Freshness == "unknown";
    retrieval.TotalChunks += generation.Chunks;
    retrieval.EmbeddedChunks += generation.Embedded;
  }
  // One stale generation decides the whole, then an unknown one: stale with unknown gives "stale",
  // current with unknown gives "unknown". With no generations the answer is "unknown".
  retrieval.Freshness = retrieval.Generations.empty() || (!stale && unknown) ? "unknown"
                        : stale                                              ? "stale"
                                                                             : "current";
  retrieval.Coverage = Coverage(retrieval.TotalChunks, retrieval.EmbeddedChunks);
  retrieval.CoverageCounts =
      report::CoverageCounts{.Embedded = retrieval.EmbeddedChunks, .Total = retrieval.TotalChunks};
  return {};
}

}  // namespace qv::corpus
