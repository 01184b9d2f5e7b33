/*
 * Retires corpus generations: GenerationGC goes through each repository and kind that has any,
 * PruneGenerations picks the candidates of one pair, and DropGeneration removes one of them. The
 * work runs on a single connection outside a transaction, because PostgreSQL refuses to detach a
 * partition concurrently inside one. The locks are therefore held by the session and have to be
 * given back by hand, on failure too. The repository's lock is taken before the one for partition
 * DDL, the same order as in BeginGeneration.
 */
#include "knowledge/corpus/gc.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "platform/settings/store.h"

namespace qv::corpus {
namespace {

constexpr Duration kReleaseLimit = 5s;
constexpr double kAbandonedSeconds = 7200.0;

// Runs clean-up statements on the connection even when the caller has gone, and says whether they all ran.
bool Release(db::Conn& conn, std::initializer_list<std::string_view> statements, int64_t key = 0) {
  bool released = true;
  for (const std::string_view sql : statements) {
    // Each statement gets a fresh limit, so a slow first one does not use up the time of the next.
    const CancelScope ctx = Context::Background().WithTimeout(kReleaseLimit);
    // PostgreSQL rejects a parameter that the statement has no placeholder for, so the key goes
    // only to those that name $1.
    const bool keyed = sql.find("$1") != std::string_view::npos;
    // Exec stands left of the && so that it still runs after an earlier statement has failed.
    released = (keyed ? conn.Exec(ctx, sql, key) : conn.Exec(ctx, sql)).has_value() && released;
  }
  return released;
}

}  // namespace

int64_t KeepCount(const Context& ctx, db::Pool& pool) {
  // The value ends up as a LIMIT in the candidate query, and PostgreSQL raises an error for a
  // negative one.
  return std::max<int64_t>(settings::GetInt(ctx, &pool, "corpus_generation_keep", 1), 0);
}

int64_t GenerationGC(const Context& ctx, db::Pool& pool) {
  const logging::Logger log = logging::Default();
  const Result<std::vector<std::pair<int64_t, std::string>>> pairs =
      pool.Query<std::pair<int64_t, std::string>>(
          ctx, "SELECT DISTINCT repo_id, kind FROM corpus_generations ORDER BY repo_id, kind");
  if (!pairs) {
    log.Warn("corpus gc: cannot list generations", {{"err", pairs.error()}});
    return 0;
  }
  const int64_t keep = KeepCount(ctx, pool);
  int64_t total = 0;
  for (const auto& [repo, kind] : *pairs) {
    const Pruned pruned = PruneGenerations(ctx, pool, log, repo, kind, keep);
    // A failed pair still adds its drops to the total, and the remaining pairs are tried.
    if (pruned.Failure)
      log.Warn("corpus gc: prune failed", {{"repo", repo}, {"kind", kind}, {"err", *pruned.Failure}});
    total += pruned.Dropped;
  }
  return total;
}

Pruned PruneGenerations(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t repo_id,
                        std::string_view kind, int64_t keep) {
  Pruned pruned;
  const Status status = [&]() -> Status {
    // `keep` shields only complete, unpublished generations. With 7 published, 4, 5 and 6 complete
    // and keep = 1, the inner query returns 6, so 4 and 5 are dropped; failed generations are
    // candidates whatever `keep` is.
    constexpr std::string_view kCandidates = R"(
      SELECT g.id FROM corpus_generations g
      WHERE g.repo_id = $1::bigint AND g.kind = $2
        AND NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE p.generation_id = g.id)
        AND (g.state IN ('complete', 'failed')
             OR (g.state = 'building' AND g.started_at < NOW() - make_interval(secs => $4::float8)))
        AND g.id NOT IN (
          SELECT g2.id FROM corpus_generations g2
          WHERE g2.repo_id = $1::bigint AND g2.kind = $2 AND g2.state = 'complete'
            AND NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE p.generation_id = g2.id)
          ORDER BY g2.id DESC LIMIT $3::bigint)
      ORDER BY g.id)";
    db::Conn conn = TRY(pool.Acquire(ctx));
    // The same key as the transaction locks in BeginGeneration and PublishGeneration, so neither
    // can run for this repository meanwhile.
    TRY(conn.Exec(ctx, "SELECT pg_advisory_lock($1::bigint)", repo_id));
    // A connection that still holds the lock, or the lock time-out, must not go back to the pool: it would
    // block the repository's later builds.
    const ScopeExit release([&] {
      if (!Release(conn, {"SELECT pg_advisory_unlock($1::bigint)", "RESET lock_timeout"}, repo_id))
        conn.Discard();
    });
    // Set after the repository lock is held, so it does not bound that wait, only the later ones
    // for the DDL lock and the tables.
    TRY(conn.Exec(ctx, "SET lock_timeout = '5s'"));
    const std::vector<int64_t> candidates =
        TRY(conn.Query<int64_t>(ctx, kCandidates, repo_id, kind, keep, kAbandonedSeconds));

    for (const int64_t id : candidates) {
      const Status dropped = DropGeneration(ctx, conn, id);
      if (dropped) {
        ++pruned.Dropped;
        continue;
      }
      log.Warn("corpus gc: generation not dropped",
               {{"repo", repo_id}, {"kind", kind}, {"generation", id}, {"err", dropped.error()}});
      if (!pruned.Failure) pruned.Failure = dropped.error();
    }
    if (pruned.Dropped > 0) {
      log.Info("corpus gc: retired generations dropped",
               {{"repo", repo_id}, {"kind", kind}, {"dropped", pruned.Dropped}, {"kept", keep}});
    }
    return {};
  }();
  // Only the steps before the loop can end the lambda early, so this never overwrites the failure
  // of a candidate.
  if (!status) pruned.Failure = status.error();
  return pruned;
}

Status DropGeneration(const Context& ctx, db::Conn& conn, int64_t generation_id) {
  constexpr std::string_view kAttached = R"(
      SELECT EXISTS (SELECT 1 FROM pg_inherits WHERE inhrelid = to_regclass($1)),
             COALESCE((SELECT inhdetachpending FROM pg_inherits WHERE inhrelid = to_regclass($1)), false))";
  // The name is built from an integer and goes into the DDL as text, since such statements take no
  // bind parameters.
  const std::string name = fmt::format("corpus_generation_{}", generation_id);
  TRY(conn.Exec(ctx, "SELECT pg_advisory_lock(hashtext('quorvantelisk:corpus-ddl'), 0)"));
  const ScopeExit release([&] {
    if (!Release(conn, {"SELECT pg_advisory_unlock(hashtext('quorvantelisk:corpus-ddl'), 0)"}))
      conn.Discard();
  });
  // to_regclass gives NULL for a missing table, so both answers are false when an earlier run
  // already dropped it.
  const auto [attached, pending] = TRY((conn.QueryOne<std::pair<bool, bool>>(ctx, kAttached, name)));
  if (attached) {
    // A concurrent detach commits in two phases; if it was cut off between them the partition
    // stays marked as pending, and only FINALIZE can complete it.
    TRY(conn.Exec(ctx, fmt::format("ALTER TABLE corpus_generation_chunks DETACH PARTITION {} {}", name,
                                   pending ? "FINALIZE" : "CONCURRENTLY")));
  }
  TRY(conn.Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", name)));
  // The row goes last: had an earlier step failed, it would still be there for the next prune to
  // find.
  TRY(conn.Exec(ctx,
                "DELETE FROM corpus_generations WHERE id = $1::bigint "
                "AND NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE p.generation_id = $1::bigint)",
                generation_id));
  return {};
}

}  // namespace qv::corpus
