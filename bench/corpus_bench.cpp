// Links: knowledge

// The corpus of a repository of 2,000 files (40 MB, 100,000 chunks) against references of the same run:
// ingesting it afresh against a COPY of the same rows, ingesting it again unchanged against one INSERT ...
// SELECT of the whole generation, its search against `openssl dgst -sha256` over the files, and a search
// with its vector lane against that lane's statement alone in psql. Beside it a repository of 500 files of
// many short lines (17 MB, without embeddings), whose search by its lexical lane stands beside `openssl dgst
// -sha256` over its files too. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL, and openssl and psql in PG_BIN_DIR or on PATH.

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "knowledge/corpus/generations.h"
#include "knowledge/corpus/ingest.h"
#include "knowledge/corpus/search.h"
#include "knowledge/embed/embed.h"
#include "platform/proc/proc.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

// Two generated repositories, each built on first use and then shared, are ingested and searched
// here, and psql and openssl give the reference times. The order of registration matters:
// IngestAfresh publishes the generation that the copies, the unchanged ingestion and the searches
// depend on, and SearchWithVectors changes the repository's row, so it comes after the search that
// checks freshness. Statements run by psql are timed by psql itself, and those times are handed to
// the benchmark as manual ones.
constexpr int kFiles = 2000;
constexpr int kParagraphs = 50;  // Of 400 bytes each, so 20 kB a file and a chunk a paragraph.
constexpr int kStatements = 20;
constexpr int kShortLineFiles = 500;
constexpr size_t kShortLineFileBytes = 34000;
// The two reference statements select their values in this order, with the number of the fresh
// generation in the last place. A change here has to be made in both of them.
constexpr std::string_view kColumns =
    "repo_id, kind, path, language, chunk_idx, content, file_sha, embedding, evidence, generation_id";

embed::Vector RandomVector(std::mt19937& random) {
  // Normally distributed components give directions without a preference. The length of the vector
  // does not matter, since the search statement compares by cosine distance.
  std::normal_distribution<float> normal;
  embed::Vector vector(768);
  for (float& value : vector) value = normal(random);
  return vector;
}

// psql's timings of a script, in seconds.
std::vector<double> PsqlTimings(const std::string& url, const std::string& script) {
  test::TempDir dir;
  // \o throws the rows away, while the lines of \timing still reach standard output, where they
  // are read below.
  const std::string file = dir.Write("script.sql", "\\o /dev/null\n\\timing on\n" + script);
  const char* bin = std::getenv("PG_BIN_DIR");
  // An empty PG_BIN_DIR counts as unset, and psql is then looked up on PATH.
  const std::string psql = bin != nullptr && *bin != '\0' ? fmt::format("{}/psql", bin) : "psql";
  // -X keeps a personal psqlrc from changing the output that is parsed here.
  const auto run = proc::Run(Context::Background(), {psql, "-X", "-q", "-d", url, "-f", file}, {});
  std::vector<double> seconds;
  // A failed run gives an empty list. The callers notice it by comparing the number of timings
  // with the number of their statements.
  if (!run || run->ExitCode != 0) return seconds;
  for (const std::string_view line : Lines(run->Stdout)) {
    if (const auto time = CutPrefix(line, "Time: ")) {
      // `Time: 1234.567 ms` becomes 1.234567. Long statements also get a readable form in
      // brackets, which the choice of the first field passes over.
      if (const auto ms = ParseDouble(Fields(*time).at(0))) seconds.push_back(*ms / 1000);
    }
  }
  return seconds;
}

// A repository of documents, and an embedding service that answers every batch at once.
struct Repository {
  Repository() {
    // For a local repository the gitea_url column holds the folder itself, which lets a search
    // compare the index with the files.
    repo = db.InsertRepo({{"provider", "local"}, {"gitea_url", root.Path()}});
    std::mt19937 random(7);
    const std::vector<std::string> words = {"deploy", "migration", "retry", "cache",
                                            "lint",   "backoff",   "queue"};
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (int p = 0; p < kParagraphs; ++p) {
        // The opening words name paragraph and file, so that no two chunks are alike and a search
        // can ask for a single one.
        std::string paragraph = fmt::format("Paragraph {} of file {}:", p, f);
        while (paragraph.size() < 398) paragraph += " " + words[random() % words.size()];
        // Padded past 398 bytes and then cut, so that the two newlines make it exactly 400.
        paragraph.resize(398);
        text += paragraph + "\n\n";
      }
      root.Write(fmt::format("docs/page{:04}.md", f), text);
      paths.push_back(root.Path(fmt::format("docs/page{:04}.md", f)));
    }
    json::Array vectors;
    // The same 64 vectors answer each request, so the 100,000 chunks share at most 64 different
    // embeddings and no model's time is measured.
    for (int i = 0; i < 64; ++i) vectors.push_back(json::Value(RandomVector(random)));
    service.On("POST /internal/embed", 200, json::Encode(json::Object{{"vectors", std::move(vectors)}}));
    // Drawn after the stored vectors from the same generator, so it is not one of them.
    query = RandomVector(random);
  }

  // The pointers borrow from this object, which has to outlive the ingestion.
  Source Target() const { return {.Pool = &db.Pool(), .Embedder = embedder.get(), .RepoID = repo}; }

  int64_t Published() const {
    // The row exists once an ingestion has published, so callers have to run after IngestAfresh.
    return db.Get("SELECT generation_id FROM corpus_publications WHERE repo_id = $1::bigint", repo);
  }

  // A fresh generation's partition, with the indexes of every partition.
  int64_t FreshGeneration() const {
    return test::Must(BeginGeneration(Context::Background(), db.Pool(), embedder.get(), repo, "doc")).ID;
  }

  test::Database db;
  test::TempDir root;
  // Has to stay above embedder, whose initializer asks it for its URL.
  test::HttpFake service;
  std::shared_ptr<embed::Embedder> embedder = embed::New(service.URL(), {});
  std::vector<std::string> paths;
  embed::Vector query;
  int64_t repo = 0;
};

Repository& TheRepository() {
  // The first call writes the 2,000 files. The benchmarks call this before their loop, which keeps
  // that out of the timings.
  static Repository repository;
  return repository;
}

void Check(benchmark::State& state, const IngestResult& result, int64_t chunks) {
  // The exact count matters in both directions: 100,000 for a fresh ingestion, and 0 for one that
  // finds nothing changed.
  if (!result.OK || result.ChunksWritten != chunks) state.SkipWithError("the ingestion did not index it all");
}

void IngestAfresh(benchmark::State& state) {
  Repository& repository = TheRepository();
  for (auto _ : state) {
    // The last argument sets this apart from IngestUnchanged: with true all the chunks are written
    // again, with false none.
    Check(state, Ingest(Context::Background(), repository.Target(), repository.root.Path(), "doc", true),
          int64_t{kFiles} * kParagraphs);
  }
}
BENCHMARK(IngestAfresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void CopyOfTheSameRows(benchmark::State& state) {
  Repository& repository = TheRepository();
  test::TempDir dir;
  const std::string rows = dir.Path("rows.copy");
  const int64_t fresh = repository.FreshGeneration();
  // The first \copy writes the published rows to a file, already under the number of the fresh
  // generation. The second loads that file, so the rows do not collide with those they were taken
  // from.
  const std::string script = fmt::format(
      "\\copy (SELECT repo_id, kind, path, language, chunk_idx, content, file_sha, embedding, evidence, {} "
      "FROM corpus_generation_chunks WHERE generation_id = {}) TO '{}'\n"
      "\\copy corpus_generation_chunks ({}) FROM '{}'\n",
      fresh, repository.Published(), rows, kColumns, rows);
  const std::vector<double> seconds = PsqlTimings(repository.db.URL(), script);
  if (seconds.size() != 2) return state.SkipWithError("psql gave no timings");
  // Of the two timings the second is the load. Writing the file is preparation and does not count.
  for (auto _ : state) state.SetIterationTime(seconds[1]);
}
BENCHMARK(CopyOfTheSameRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void IngestUnchanged(benchmark::State& state) {
  Repository& repository = TheRepository();
  for (auto _ : state) {
    Check(state, Ingest(Context::Background(), repository.Target(), repository.root.Path(), "doc", false), 0);
  }
}
BENCHMARK(IngestUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void InsertSelectOfTheGeneration(benchmark::State& state) {
  Repository& repository = TheRepository();
  // An empty generation takes the copy, so the published one stays as it is for the searches that
  // follow.
  const int64_t fresh = repository.FreshGeneration();
  const std::string script = fmt::format(
      "INSERT INTO corpus_generation_chunks ({0}) SELECT repo_id, kind, path, language, chunk_idx, "
      "content, file_sha, embedding, evidence, {1} FROM corpus_generation_chunks WHERE "
      "generation_id = {2};\n",
      kColumns, fresh, repository.Published());
  const std::vector<double> seconds = PsqlTimings(repository.db.URL(), script);
  if (seconds.size() != 1) return state.SkipWithError("psql gave no timings");
  for (auto _ : state) state.SetIterationTime(seconds[0]);
}
BENCHMARK(InsertSelectOfTheGeneration)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void SearchWithFreshness(benchmark::State& state) {
  Repository& repository = TheRepository();
  for (auto _ : state) {
    report::Retrieval report;
    // Without an embedder there is no vector for the query, so this times the search by words and
    // the freshness check.
    const std::vector<Hit> hits = Search(Context::Background(), repository.db.Pool(), nullptr, {},
                                         repository.repo, {.Text = "paragraph 7 of file 1234"}, &report);
    // A hit alone is not enough: any other freshness would mean that the files were not found to
    // match the index.
    if (hits.empty() || report.Freshness != "current") return state.SkipWithError("the search found nothing");
  }
}
BENCHMARK(SearchWithFreshness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void Digest(benchmark::State& state, const std::vector<std::string>& paths) {
  // One openssl process takes all the files, so its start is paid once per iteration.
  std::vector<std::string> command = {"openssl", "dgst", "-sha256"};
  command.insert(command.end(), paths.begin(), paths.end());
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), command, {});
    if (!run) return state.SkipWithError(run.error().Message().c_str());
    if (run->ExitCode != 0) return state.SkipWithError(run->Stderr.c_str());
  }
}

void OpensslDigestOfTheFiles(benchmark::State& state) { Digest(state, TheRepository().paths); }
BENCHMARK(OpensslDigestOfTheFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A repository of 500 text files of 34 kB, in lines of some 40 bytes that name their file and line, indexed
// without an embedding service.
struct ShortLines {
  ShortLines() {
    repo = db.InsertRepo({{"provider", "local"}, {"gitea_url", root.Path()}});
    std::mt19937 random(11);
    const std::vector<std::string> words = {"deploy", "migration", "retry", "cache",
                                            "lint",   "backoff",   "queue"};
    for (int f = 0; f < kShortLineFiles; ++f) {
      std::string text;
      for (int line = 1; text.size() < kShortLineFileBytes; ++line) {
        text += fmt::format("line {} of notes {}: {} {}\n", line, f, words[random() % words.size()],
                            words[random() % words.size()]);
      }
      paths.push_back(root.Write(fmt::format("notes/notes{:03}.txt", f), text));
    }
    // Without an Embedder in the source the chunks are stored without vectors. This runs while the
    // object is built, outside the timed loop.
    const IngestResult ingested =
        Ingest(Context::Background(), {.Pool = &db.Pool(), .RepoID = repo}, root.Path(), "doc", true);
    // There is no benchmark state here to report to, so a failure is thrown.
    if (!ingested.OK || ingested.FilesIndexed != kShortLineFiles) throw std::runtime_error("not indexed");
  }

  test::Database db;
  test::TempDir root;
  std::vector<std::string> paths;
  int64_t repo = 0;
};

ShortLines& TheShortLines() {
  static ShortLines repository;
  return repository;
}

void SearchShortLines(benchmark::State& state) {
  ShortLines& repository = TheShortLines();
  for (auto _ : state) {
    report::Retrieval report;
    const std::vector<Hit> hits = Search(Context::Background(), repository.db.Pool(), nullptr, {},
                                         repository.repo, {.Text = "line 700 of notes 123"}, &report);
    // The state of the lexical lane is checked as well, since its time is what this benchmark is
    // about.
    if (hits.empty() || report.Freshness != "current" || report.Lexical != "ok") {
      return state.SkipWithError("the search found nothing");
    }
  }
}
BENCHMARK(SearchShortLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void OpensslDigestOfShortLines(benchmark::State& state) { Digest(state, TheShortLines().paths); }
BENCHMARK(OpensslDigestOfShortLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same repository without a folder on this host, so that no freshness check is made.
void SearchWithVectors(benchmark::State& state) {
  Repository& repository = TheRepository();
  // This changes the shared row for the rest of the process. A benchmark that needs the local
  // folder has to be registered above this one.
  repository.db.Exec("UPDATE repos SET provider = 'gitea', name = '..' WHERE id = $1::bigint",
                     repository.repo);
  // A service of its own, since the query needs one vector and the repository's service answers
  // with 64.
  test::HttpFake query_service;
  query_service.On("POST /internal/embed", 200,
                   json::Encode(json::Object{{"vectors", json::Array{json::Value(repository.query)}}}));
  const auto embedder = embed::New(query_service.URL(), {});
  for (auto _ : state) {
    report::Retrieval report;
    // None of these words is in the generated text, so the hits have to come from the vector lane.
    const std::vector<Hit> hits = Search(Context::Background(), repository.db.Pool(), embedder.get(), {},
                                         repository.repo, {.Text = "zzz unmatched words"}, &report);
    if (hits.empty() || report.Vector != "ok") return state.SkipWithError("the vector lane did not run");
  }
}
BENCHMARK(SearchWithVectors)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStatements);

void VectorStatementInPsql(benchmark::State& state) {
  Repository& repository = TheRepository();
  // The JSON form of an array of numbers is also how pgvector writes a vector, so it can go into
  // the statement as a literal.
  const std::string vector = json::Encode(repository.query);
  // The many chunks with equal embeddings are equally far from the query. The further sort columns
  // settle which of them are among the 33.
  const std::string statement = fmt::format(
      "SELECT path, language, kind, chunk_idx, content, evidence::text, generation_id, "
      "1 - (embedding <=> '{0}'::vector) FROM corpus_search_chunks WHERE repo_id = {1} AND evidence IS NOT "
      "NULL "
      "AND embedding IS NOT NULL ORDER BY embedding <=> '{0}'::vector, kind, path, chunk_idx, generation_id "
      "LIMIT 33;\n",
      vector, repository.repo);
  std::string script;
  // All copies run in one psql session, so connecting is in none of the timings.
  for (int i = 0; i < kStatements; ++i) script += statement;
  const std::vector<double> seconds = PsqlTimings(repository.db.URL(), script);
  if (seconds.size() != kStatements) return state.SkipWithError("psql gave no timings");
  size_t next = 0;
  // Each iteration reports the time of one statement. With as many iterations as statements each
  // is used once, and the remainder keeps the index in range.
  for (auto _ : state) state.SetIterationTime(seconds[next++ % seconds.size()]);
}
BENCHMARK(VectorStatementInPsql)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kStatements);

}  // namespace
}  // namespace qv::corpus
