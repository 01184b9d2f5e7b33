// Links: knowledge

// The memory lint of 5,000 embedded memories, and its nearest-neighbour query alone. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL.

#include <string>

#include <benchmark/benchmark.h>

#include "knowledge/upkeep/lint.h"
#include "support/database.h"

namespace qv::upkeep {
namespace {

constexpr int kMemories = 5'000;

// One repository's notes with random vectors and a few words each; some texts recur, and some are flagged
// or old, so that every rule has work.
struct Memories {
  Memories() {
    repo = db.InsertRepo();
    db.Exec(R"(
        INSERT INTO repo_memories (repo_id, content, memory_type, embedding, flag, created_at)
        SELECT $1, 'note ' || (n % 4000) || ' on ' || (ARRAY['deploy', 'migration', 'retry', 'cache'])[1 + n % 4],
               'note',
               (SELECT array_agg(random() - 0.5) FROM generate_series(1, 768) WHERE n > 0)::vector(768),
               CASE WHEN n % 97 = 0 THEN 'stale' END,
               NOW() - make_interval(days => n % 300)
        FROM generate_series(1, $2) n)",
            repo, kMemories);
    db.Exec("ANALYZE repo_memories");
  }

  test::Database db;
  int64_t repo = 0;
};

const Memories& TheMemories() {
  static const Memories memories;
  return memories;
}

void LintFiveThousand(benchmark::State& state) {
  const Memories& memories = TheMemories();
  for (auto _ : state) {
    const Result<LintReport> report = LintRepo(Context::Background(), memories.db.Pool(), {}, memories.repo);
    if (!report) return state.SkipWithError(report.error().Message().c_str());
    if (report->Counts.at("duplicate") == 0) return state.SkipWithError("the lint found nothing");
  }
}
BENCHMARK(LintFiveThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The lint's candidate pairs: the 5 nearest neighbours of every memory, the statement that dominates it.
void NearestNeighbourQuery(benchmark::State& state) {
  const Memories& memories = TheMemories();
  for (auto _ : state) {
    const auto pairs = memories.db.Pool().Query<std::tuple<int64_t, int64_t, double>>(
        Context::Background(),
        "SELECT a.id, n.id, 1 - n.distance FROM repo_memories a CROSS JOIN LATERAL ("
        " SELECT b.id, b.embedding <=> a.embedding AS distance FROM repo_memories b"
        " WHERE b.repo_id = a.repo_id AND b.memory_type = a.memory_type AND b.embedding IS NOT NULL"
        " AND b.superseded_by IS NULL AND b.archived_at IS NULL AND b.invalidated_at IS NULL AND b.id <> a.id"
        " ORDER BY b.embedding <=> a.embedding LIMIT 5) n "
        "WHERE a.repo_id = $1 AND a.memory_type <> 'transcript' AND a.embedding IS NOT NULL"
        " AND a.superseded_by IS NULL AND a.archived_at IS NULL AND a.invalidated_at IS NULL"
        " AND a.id < n.id AND 1 - n.distance >= $2 ORDER BY a.id, n.distance",
        memories.repo, 0.95);
    if (!pairs) return state.SkipWithError(pairs.error().Message().c_str());
  }
}
BENCHMARK(NearestNeighbourQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qv::upkeep
