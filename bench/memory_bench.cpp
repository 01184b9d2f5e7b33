// Links: knowledge

// Hybrid recall over 20,000 embedded memories, and its vector statement alone in psql. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL, and psql in PG_BIN_DIR or on PATH.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "knowledge/embed/embed.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/search.h"
#include "platform/proc/proc.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::memory {
namespace {

// Both benchmarks read one seeded database, built on first use and kept until exit. HybridRecall
// calls the recall in process, with the embedding service faked. VectorStatementInPsql runs its
// script once before its loop, then replays the times that psql printed as manual iteration times.
constexpr int kMemories = 20'000;
constexpr int64_t kLimit = 10;
constexpr int kStatements = 100;
constexpr std::string_view kQuery = "deploy migration retry";

// The fixed seed gives the same vector on every call, so the faked service and the psql statement
// search for the same point. Its 768 values must match the dimension of the stored vectors.
embed::Vector QueryVector() {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  embed::Vector vector(768);
  for (float& value : vector) value = normal(random);
  return vector;
}

// One repository's memories with random vectors and a few words each, and a service that answers at once.
struct Memories {
  Memories() {
    repo = db.InsertRepo();
    // The inner WHERE n > 0 is true for every row, but it ties the subquery to the outer row, so
    // each memory gets random values of its own instead of sharing one vector.
    db.Exec(R"(
        INSERT INTO repo_memories (repo_id, content, memory_type, embedding)
        SELECT $1, 'note ' || n || ' on ' || (ARRAY['deploy', 'migration', 'retry', 'cache', 'lint'])[1 + n % 5]
                   || ' and ' || (ARRAY['deploy', 'migration', 'retry', 'build'])[1 + n % 4] || ' retry',
               'note',
               (SELECT array_agg(random() - 0.5) FROM generate_series(1, 768) WHERE n > 0)::vector(768)
        FROM generate_series(1, $2) n)",
            repo, kMemories);
    // Gives the planner statistics on the rows just loaded, so that it does not plan from stale
    // estimates.
    db.Exec("ANALYZE repo_memories");
    service.On("POST /internal/embed", 200,
               json::Encode(json::Object{{"vectors", json::Array{json::Value(QueryVector())}}}));
  }

  test::Database db;
  test::HttpFake service;
  int64_t repo = 0;
};

const Memories& TheMemories() {
  static const Memories memories;
  return memories;
}

void HybridRecall(benchmark::State& state) {
  const Memories& memories = TheMemories();
  // The kb borrows the pool by pointer, which holds because the fixture is static and outlives the
  // benchmark.
  const RepoKB kb{
      .Pool = &memories.db.Pool(), .Embed = embed::New(memories.service.URL(), {}), .RepoID = memories.repo};
  for (auto _ : state) {
    report::Retrieval report;
    const std::vector<Memory> found = kb.Recall(Context::Background(), kQuery, "", kLimit, &report);
    // A recall that lost one lane could still fill the limit and would look faster, so both lanes
    // must report ok as well.
    if (std::cmp_not_equal(found.size(), kLimit) || report.Vector != "ok" || report.Lexical != "ok") {
      return state.SkipWithError("recall did not run both lanes");
    }
  }
}
BENCHMARK(HybridRecall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// The statement of recall's vector lane, with its values written in, as psql's \timing reports it.
void VectorStatementInPsql(benchmark::State& state) {
  const Memories& memories = TheMemories();
  const std::string vector = json::Encode(QueryVector());
  // The limit works out as max(4 * 10, 20) = 40 candidates, more than the 10 memories that the
  // recall returns.
  const std::string statement = fmt::format(
      "SELECT {}, 1 - (embedding <=> '{}'::vector) AS similarity FROM repo_memories WHERE superseded_by IS "
      "NULL "
      "AND repo_id = {} AND memory_type <> 'transcript' AND embedding IS NOT NULL AND archived_at IS NULL "
      "AND "
      "invalidated_at IS NULL ORDER BY embedding <=> '{}'::vector LIMIT {};\n",
      kMemoryColumns, vector, memories.repo, vector, std::max<int64_t>(4 * kLimit, 20));
  // Rows go to /dev/null, while the timing lines still reach stdout, where they are parsed below.
  std::string script = "\\o /dev/null\n\\timing on\n";
  for (int i = 0; i < kStatements; ++i) script += statement;
  test::TempDir dir;
  const std::string file = dir.Write("vector.sql", script);

  const char* bin = std::getenv("PG_BIN_DIR");
  const std::string psql = bin != nullptr && *bin != '\0' ? fmt::format("{}/psql", bin) : "psql";
  // With -X psql skips the user's startup file, whose settings could change the output or the
  // timing.
  const auto run =
      proc::Run(Context::Background(), {psql, "-X", "-q", "-d", memories.db.URL(), "-f", file}, {});
  std::vector<double> seconds;
  if (run && run->ExitCode == 0) {
    for (const std::string_view line : Lines(run->Stdout)) {
      if (const auto time = CutPrefix(line, "Time: ")) {
        // A line "Time: 12.345 ms" yields the field 12.345 and is stored as 0.012345, since
        // SetIterationTime takes seconds.
        if (const auto ms = ParseDouble(Fields(*time).at(0))) seconds.push_back(*ms / 1000);
      }
    }
  }
  // A failed run leaves the list empty, so this check covers it along with partial output, and the
  // modulo below never divides by zero.
  if (seconds.size() != kStatements) return state.SkipWithError("psql gave no timings");
  size_t next = 0;
  for (auto _ : state) state.SetIterationTime(seconds[next++ % seconds.size()]);
}
BENCHMARK(VectorStatementInPsql)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kStatements);

}  // namespace
}  // namespace qv::memory
