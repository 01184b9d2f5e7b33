/*
 * Runs whole ingestions of a temporary folder against a test database, from the files on disk to
 * the published generation. Through the fixture a test writes files, ingests them as kind `code`
 * and reads back which generation is published. Unless a run is full, a build starts from what is
 * published, so the order of writes and runs decides which files count as changed. The later tests
 * call the generation functions directly to reach states that a single ingestion does not show,
 * such as competing builds, a clean-up beside a publisher and a refused unlock.
 */
#include "knowledge/corpus/ingest.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/corpus/gc.h"
#include "knowledge/corpus/generations.h"
#include "knowledge/embed/testing.h"
#include "os/fs.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

// Runs `during` at the first batch it is asked to embed.
class Meddler final : public embed::Embedder {
 public:
  explicit Meddler(std::function<void()> during) : during_(std::move(during)) {}
  embed::Vector Embed(const Context&, std::string_view text) override { return test::WordVector(text); }
  std::vector<embed::Vector> EmbedBatch(const Context&, std::span<const std::string> texts) override {
    // The exchange empties `during_` before the callback runs, so later batches find it null and
    // the folder is changed once only.
    if (during_) std::exchange(during_, nullptr)();
    std::vector<embed::Vector> vectors;
    for (const std::string& text : texts) vectors.push_back(test::WordVector(text));
    return vectors;
  }
  embed::Identity Identity() const override { return embed::DefaultIdentity(); }

 private:
  std::function<void()> during_;
};

class IngestTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper; the test that called it goes on.
  void Write(const std::string& path, const std::string& text) const {
    // Keeps the path up to and including its last slash: "lib/util.py" gives "lib/". Without a
    // slash, rfind returns npos, adding 1 wraps to 0, and the folder part is empty.
    ASSERT_TRUE(os::MkdirAll(root_.Path(path.substr(0, path.rfind('/') + 1))));
    ASSERT_TRUE(os::WriteFile(root_.Path(path), text));
  }

  IngestResult Run(embed::Embedder* embedder, bool full = false) const {
    return Ingest(Context::Background(),
                  {.Pool = &db_.Pool(), .Embedder = embedder, .Log = log_.Logger(), .RepoID = repo_},
                  root_.Path(), "code", full);
  }

  // Selects by repository alone, which is enough while a test publishes only the `code` kind
  // through Run; with a second kind published there could be two rows.
  int64_t Published() const {
    return db_.Get("SELECT generation_id FROM corpus_publications WHERE repo_id = $1::bigint", repo_);
  }

  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
  test::EmbeddingFake service_;
  // Must stay below `service_` and `log_`, as members are initialised in order of declaration and
  // this one uses both. The same holds for `repo_` and `db_`.
  const std::shared_ptr<embed::Embedder> embedder_ = embed::New(service_.URL(), log_.Logger());
  const int64_t repo_ = db_.InsertRepo();
};

TEST_F(IngestTest, UnchangedFilesAreCopiedAndNotEmbeddedAgain) {
  Write("main.go", "package main\n\nfunc main() {}\n");
  Write("lib/util.py", "def f():\n    return 1\n");
  const IngestResult first = Run(embedder_.get());
  ASSERT_TRUE(first.OK) << first.Error;
  EXPECT_EQ(first.FilesIndexed, 2);
  EXPECT_EQ(first.ChunksWritten, 3);
  // Remembered so that the second run can be shown to have sent no request at all to the embedding
  // service.
  const size_t requests = service_.Requests();

  const IngestResult second = Run(embedder_.get());
  ASSERT_TRUE(second.OK) << second.Error;
  EXPECT_EQ(second.FilesIndexed, 0);
  EXPECT_EQ(second.ChunksWritten, 0);
  EXPECT_EQ(second.FilesOnDisk, 2);
  EXPECT_EQ(service_.Requests(), requests);
  EXPECT_EQ(Published(), second.GenerationID);
  // The second run wrote no chunks, yet its generation holds all three with their vectors: copying
  // carries the embeddings along.
  EXPECT_EQ(db_.Count("corpus_generation_chunks WHERE generation_id = $1::bigint AND embedding IS NOT NULL",
                      second.GenerationID),
            3);

  // Only main.go differs now, so one file is indexed and lib/util.py is copied.
  Write("main.go", "package main\n\nfunc main() { run() }\n");
  const IngestResult third = Run(embedder_.get(), false);
  ASSERT_TRUE(third.OK) << third.Error;
  EXPECT_EQ(third.FilesIndexed, 1);
  // With one kept, the first generation went with its partition; the second stays as the fall-back.
  EXPECT_EQ(db_.All<int64_t>("SELECT id FROM corpus_generations ORDER BY id"),
            (std::vector<int64_t>{second.GenerationID, third.GenerationID}));
  EXPECT_EQ(
      db_.Count("pg_class WHERE relname = $1", "corpus_generation_" + std::to_string(first.GenerationID)), 0);

  // Nothing changed on disk since the third run; `full` alone makes both files count as indexed
  // again.
  const IngestResult full = Run(embedder_.get(), true);
  ASSERT_TRUE(full.OK) << full.Error;
  EXPECT_EQ(full.FilesIndexed, 2);
  // Two contents of main.go and one of lib/util.py make three. The full run met the same contents
  // again and added no document.
  EXPECT_EQ(db_.Count("corpus_documents"), 3) << "stored contents are not duplicated";
}

TEST_F(IngestTest, AChangeDuringTheBuildFailsItAndKeepsThePublishedGeneration) {
  Write("a.go", "package a\n");
  ASSERT_TRUE(Run(nullptr).OK);
  const int64_t published = Published();
  // A new file gives the second build something to embed. That calls the Meddler, which adds c.go
  // after the build has begun but before it can publish.
  Write("b.go", "package b\n");
  Meddler meddler([&] { Write("c.go", "package c\n"); });
  const IngestResult result = Run(&meddler);
  EXPECT_EQ(result.Error, "corpus source changed during ingestion");
  EXPECT_EQ(Published(), published);
  // The failed build keeps its row and its ID is still returned, so the attempt can be looked up
  // afterwards.
  EXPECT_EQ(
      db_.Get<std::string>("SELECT state FROM corpus_generations WHERE id = $1::bigint", result.GenerationID),
      "failed");
}

TEST_F(IngestTest, WithoutAnEmbedderGenerationsHoldNoVectorsAndReportNoCoverage) {
  Write("a.go", "package a\n");
  // The explicit length keeps the text after the NUL byte, where a plain literal would end at "a".
  // The file counts as on disk but is not indexed, hence 2 against 1 below.
  Write("skip.go", std::string("a\0b", 3));
  const IngestResult result = Run(nullptr);
  ASSERT_TRUE(result.OK) << result.Error;
  EXPECT_EQ(result.FilesOnDisk, 2);
  EXPECT_EQ(result.FilesIndexed, 1);

  db::Tx tx = *db_.Pool().Begin(Context::Background(), {.RepeatableRead = true, .ReadOnly = true});
  report::Retrieval retrieval;
  ASSERT_TRUE(RetrievalState(Context::Background(), tx, repo_, "", root_.Path(), retrieval));
  ASSERT_EQ(retrieval.Generations.size(), 1U);
  EXPECT_EQ(retrieval.Generations[0].Identity, embed::Identity());
  EXPECT_EQ(retrieval.Freshness, "current");
  EXPECT_EQ(retrieval.Coverage, "none");
  // The open transaction keeps its snapshot, so the change from "current" to "stale" comes from
  // comparing with the folder, not from anything new in the database.
  Write("a.go", "package b\n");
  ASSERT_TRUE(RetrievalState(Context::Background(), tx, repo_, "code", root_.Path(), retrieval));
  EXPECT_EQ(retrieval.Freshness, "stale");
  ASSERT_EQ(retrieval.GenerationAttempts.size(), 1U);
  EXPECT_EQ(retrieval.GenerationAttempts[0].State, "complete");
}

// Each build fills a partition of its own, which the planner knows nothing of until it is analysed, and
// whose text indexes hold what was added in their pending lists: until the autovacuum came by, a search would
// read every chunk in place of using those indexes.
TEST_F(IngestTest, APublishedGenerationIsReadyForTheTextIndexes) {
  Write("a.go", "package a\n\nfunc Retry() {}\n");
  Write("b.go", "package b\n\nfunc Backoff() {}\n");
  // The statistics query expects one row for each of the two columns, which exist only once the
  // partition was analysed. The second query empties the pending lists while measuring them, so
  // its answer tells something only the first time it is asked of a partition.
  const auto ready = [&](int64_t generation) {
    const std::string partition = fmt::format("corpus_generation_{}", generation);
    EXPECT_EQ(db_.Count("pg_stats WHERE tablename = $1 AND attname IN ('content_tsv', 'identifier_terms')",
                        partition),
              2);
    // What a clean-up of the pending lists finds to move into the indexes.
    EXPECT_EQ(db_.Get<int64_t>("SELECT sum(gin_clean_pending_list(i.indexrelid))::bigint FROM pg_index i "
                               "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam "
                               "WHERE i.indrelid = $1::regclass AND a.amname = 'gin'",
                               partition),
              0);
  };
  const IngestResult fresh = Run(nullptr);
  ASSERT_TRUE(fresh.OK) << fresh.Error;
  ready(fresh.GenerationID);

  // This build fills its partition in both ways, with a.go copied and b.go stored anew, and must
  // end as ready as the first.
  Write("b.go", "package b\n\nfunc Jitter() {}\n");
  const IngestResult copied = Run(nullptr);
  ASSERT_TRUE(copied.OK) << copied.Error;
  ASSERT_EQ(Published(), copied.GenerationID);
  ready(copied.GenerationID);
}

TEST_F(IngestTest, OfTwoBuildsFromOneBaseTheSecondToPublishIsSuperseded) {
  const Context ctx = Context::Background();
  // Both builds begin before either publishes, so they share a base. Publishing `one` moves the
  // publication on, and `two` no longer builds on what is published.
  const auto one = *BeginGeneration(ctx, db_.Pool(), nullptr, repo_, "doc");
  const auto two = *BeginGeneration(ctx, db_.Pool(), nullptr, repo_, "doc");
  ASSERT_TRUE(PublishGeneration(ctx, db_.Pool(), repo_, one, "sha256:x"));
  EXPECT_TRUE(PublishGeneration(ctx, db_.Pool(), repo_, two, "sha256:x").Is(kErrSuperseded));
  FailGeneration(db_.Pool(), two.ID);
  // Begun after `one` was published, so its base is up to date; only its failed state can make the
  // publishing below be refused.
  const auto three = *BeginGeneration(ctx, db_.Pool(), nullptr, repo_, "doc");
  FailGeneration(db_.Pool(), three.ID);
  EXPECT_TRUE(PublishGeneration(ctx, db_.Pool(), repo_, three, "sha256:x").Is(kErrNotBuilding));
  EXPECT_EQ(db_.Get("SELECT generation_id FROM corpus_publications WHERE kind = 'doc'"), one.ID);
}

TEST_F(IngestTest, TheCleanUpDropsPartitionsWhileAnotherWorkerPublishes) {
  Write("a.go", "package a\n");
  // With none kept as a fall-back, a generation can be dropped as soon as another replaces it,
  // which makes clean-up and publishing meet as often as possible.
  db_.SetSetting("corpus_generation_keep", 0);
  // A pool of its own gives the publisher separate connections, as another worker would have.
  const std::unique_ptr<db::Pool> other = test::OpenPool(db_.URL());
  std::atomic<bool> done = false;
  std::thread publisher([&] {
    for (int i = 0; i < 8; ++i) {
      // Each round writes a different text, so every build has a changed file to store.
      Write("a.go", "package a\n// " + std::to_string(i) + "\n");
      const IngestResult result =
          Ingest(Context::Background(), {.Pool = other.get(), .Log = log_.Logger(), .RepoID = repo_},
                 root_.Path(), "code", false);
      EXPECT_TRUE(result.OK) << result.Error;
    }
    done = true;
  });
  int64_t dropped = 0;
  while (!done) dropped += GenerationGC(Context::Background(), db_.Pool());
  publisher.join();
  // The loop may have looked for the last time before the final publication. Once the publisher
  // has been joined, this call removes what that one replaced, and the counts below are settled.
  dropped += GenerationGC(Context::Background(), db_.Pool());
  EXPECT_EQ(db_.Count("corpus_generations"), 1);
  // Counts the partitions still attached to the parent table, so a dropped generation must have
  // taken its partition with it.
  EXPECT_EQ(db_.Count("pg_inherits WHERE inhparent = 'corpus_generation_chunks'::regclass"), 1);
  EXPECT_EQ(db_.Get("SELECT generation_id FROM corpus_publications"),
            db_.Get("SELECT id FROM corpus_generations"));
  EXPECT_GT(dropped, 0);
}

// The server refuses the repository's unlock, as it would on a broken link: the connection that holds the
// lock is closed rather than handed to the next build.
TEST_F(IngestTest, ACleanUpWhoseUnlockFailsDoesNotReturnTheLockToThePool) {
  db_.Exec(R"(CREATE FUNCTION public.pg_advisory_unlock(bigint) RETURNS boolean LANGUAGE plpgsql
              AS $$ BEGIN RAISE EXCEPTION 'unlock refused'; END $$)");
  // PostgreSQL searches pg_catalog first unless the path names it, so it is named after `public`
  // to let the refusing function win. The setting reaches new sessions only, which is why the pool
  // is opened afterwards.
  db_.Exec(
      fmt::format("ALTER DATABASE {} SET search_path = public, pg_catalog", db::QuoteIdentifier(db_.Name())));
  // With room for one connection, a returned connection would be the very one that the next query
  // gets.
  const std::unique_ptr<db::Pool> pool = test::OpenPool(db_.URL(), 1);
  // Makes sure that the replacement is in force; otherwise the test would pass without any unlock
  // having failed.
  ASSERT_FALSE(pool->QueryOne<bool>(Context::Background(), "SELECT pg_advisory_unlock(0::bigint)"));

  const Pruned pruned = PruneGenerations(Context::Background(), *pool, log_.Logger(), repo_, "code", 1);
  EXPECT_FALSE(pruned.Failure);
  // Asked from another session, the lock is free only once the session that held it has ended,
  // which the server may notice a little later. The lock taken by the question itself goes with
  // its transaction.
  EXPECT_TRUE(test::Eventually(
      [&] { return db_.Get<bool>("SELECT pg_try_advisory_xact_lock($1::bigint)", repo_); }, 10s));
  // The pool still works and its connection has the default of no lock timeout.
  EXPECT_EQ(pool->QueryOne<std::string>(Context::Background(), "SHOW lock_timeout"), "0");
}

}  // namespace
}  // namespace qv::corpus
