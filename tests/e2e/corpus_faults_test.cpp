/*
 * Catches ingestion and clean-up at a known half-way point, breaks something there, and then
 * checks that a later run can finish the job. Ingestion is caught by holding back embedding
 * answers until a new request has been counted, and clean-up by an open read transaction that
 * blocks the detach of a partition. Both workers share one database, one embedding fake and one
 * Git repository, so what the first leaves behind is what the second finds. Results are read from
 * the corpus tables, from PostgreSQL's catalogs and through the workers' HTTP API.
 */
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "knowledge/embed/testing.h"
#include "platform/httpapi/request.h"
#include "support/cluster.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/worker.h"

// The code corpus of one repository, built and cleaned up by two workers on one database, while one of them
// is killed or the database goes away.
namespace qv::test {
namespace {

// The embedding service, which can be told to keep its answers back until it is let go.
class HeldEmbeddings {
 public:
  HeldEmbeddings() {
    // The handler captures its own copy of the shared pointer. Members are destroyed in reverse
    // order, so held_ goes before http_, and a handler still looping at that moment needs the flag
    // to stay alive.
    http_.On("POST /internal/embed", [held = held_](const httpapi::Request& request) -> httpapi::Reply {
      while (*held) {
        if (request.Ctx.Done()) return request.Ctx.Err();
        std::this_thread::sleep_for(10ms);
      }
      const json::Value body = TRY(json::Parse(TRY(httpapi::ReadBody(request))));
      json::Array vectors;
      // One vector per text and in the same order, as the answer carries nothing else that ties a
      // vector to its text.
      for (const std::string& text : body["texts"].Strings()) vectors.emplace_back(WordVector(text));
      return Answer(200, json::Encode(json::Object{{"vectors", vectors}}));
    });
  }

  std::string URL() const { return http_.URL(); }
  size_t Requests() const { return http_.Count("POST /internal/embed"); }
  void Hold() { *held_ = true; }
  void Release() { *held_ = false; }

 private:
  HttpFake http_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

// In path order, because Files() sorts by path and the vectors are compared element by element.
const std::vector<std::string> kWhole{"first.go", "second.go"};

class CorpusFaultUnixTest : public ::testing::Test {
 protected:
  explicit CorpusFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    // The workers are made here and not in the initialiser list because they need the opened
    // database and the URL of the running fake.
    for (std::optional<Worker>& worker : workers_) {
      worker.emplace(
          WorkerOptions{.Shared = &*db_, .Settings = {{"EMBEDDING_SIDECAR_URL", embeddings_.URL()}}});
    }
    repo_id_ = db_->InsertRepo({{"provider", "local"}, {"gitea_url", repo_.Path()}});
  }

  Worker& First() { return *workers_[0]; }
  Worker& Second() { return *workers_[1]; }
  const Database& DB() const { return *db_; }

  // Returns as soon as the ingestion has been accepted, not when it is done, so callers wait with
  // AwaitPublished() or watch the embedding requests.
  void Ingest(const Worker& worker) const {
    const ApiResponse started =
        worker.Api().Post(fmt::format("/internal/repos/{}/corpus/ingest", repo_id_), R"({"kind":"code"})");
    ASSERT_EQ(started.Status, 200) << started.Body;
    ASSERT_EQ(started.JSON()["status"], "started") << started.Body;
  }

  // The generation that searches read, once `worker` has no ingestion running.
  int64_t AwaitPublished(const Worker& worker, int64_t other_than = 0) const {
    // With `other_than` 0 any publication will do, as Published() gives 0 when there is none; with
    // the former generation, say 5, it waits until 5 has been replaced. The empty `indexing` list
    // is needed too, as an older publication says nothing about a run still under way.
    EXPECT_TRUE(Eventually([&] {
      return Published() != other_than &&
             worker.Api().Get(fmt::format("/internal/repos/{}/corpus/stats", repo_id_)).JSON()["indexing"] ==
                 json::Array();
    })) << worker.Log();
    return Published();
  }

  int64_t Published() const {
    // max() over no rows is NULL, which COALESCE turns into 0, so 0 means that nothing is
    // published.
    return db_->Get<int64_t>(
        "SELECT COALESCE(max(generation_id), 0) FROM corpus_publications WHERE repo_id = $1::bigint AND kind "
        "= "
        "'code'",
        repo_id_);
  }

  // With no fall-back kept; returns once the clean-up has ended, or with `to_end` false once it has begun.
  void RunCleanUp(const Worker& worker, bool to_end = true) const {
    db_->SetSetting("corpus_generation_keep", 0);
    worker.RunJob("corpus_generation_gc", to_end);
  }

  // Runs the clean-up on `worker` while a reader of `generation` keeps the detach of its partition waiting,
  // half done, and strikes then.
  void MidDetach(const Worker& worker, int64_t generation, const std::function<void()>& strike) const {
    // The open transaction keeps its lock on the partition until it ends. A concurrent detach
    // first commits a pending mark and then waits for such readers, which gives a steady half-way
    // state to strike in.
    db::Tx reader = Must(db_->Pool().Begin(Context::Background()));
    Must(reader.Exec(Context::Background(),
                     "SELECT count(*) FROM corpus_generation_chunks WHERE generation_id = $1::bigint",
                     generation));
    // Waiting for the end here would hang: the job cannot finish before `reader` is rolled back
    // further down.
    RunCleanUp(worker, /*to_end=*/false);
    ASSERT_TRUE(Eventually([&] {
      // to_regclass gives NULL for a missing table instead of an error, so the poll then just
      // counts 0.
      return db_->Count("pg_inherits WHERE inhrelid = to_regclass($1) AND inhdetachpending",
                        fmt::format("corpus_generation_{}", generation)) == 1;
    }));
    strike();
    reader.Rollback();
  }

  std::vector<std::string> Files(int64_t generation) const {
    return db_->All<std::string>(
        "SELECT path FROM corpus_generation_files WHERE generation_id = $1::bigint ORDER BY path",
        generation);
  }

  // After the clean-up only the published generation of each kind is left, each with its partition, no
  // partition is half detached, and no lock is held.
  void ExpectCleanedUp() const {
    EXPECT_TRUE(Eventually([&] {
      return db_->Count(
                 "corpus_generations g WHERE NOT EXISTS (SELECT 1 FROM corpus_publications p WHERE "
                 "p.generation_id = g.id)") == 0;
    }))
        << db_->Get<std::string>(
               "SELECT string_agg(id || ' ' || kind || ' ' || state, ', ') FROM "
               "corpus_generations");
    EXPECT_EQ(db_->Count("pg_inherits WHERE inhparent = 'corpus_generation_chunks'::regclass"),
              db_->Count("corpus_generations"));
    EXPECT_EQ(db_->Count("pg_inherits WHERE inhdetachpending"), 0);
    // Finds tables that were detached but not dropped, which pg_inherits no longer lists. The
    // pattern wants digits at the end, so corpus_generation_7 is looked at and
    // corpus_generation_chunks is not.
    EXPECT_EQ(db_->Count("pg_tables WHERE tablename ~ '^corpus_generation_[0-9]+$' AND tablename NOT IN "
                         "(SELECT 'corpus_generation_' || id FROM corpus_generations)"),
              0);
    // pg_locks covers the whole server, hence the restriction to the current database.
    EXPECT_TRUE(Eventually([&] {
      return db_->Count(
                 "pg_locks l JOIN pg_database d ON d.oid = l.database "
                 "WHERE l.locktype = 'advisory' AND d.datname = current_database()") == 0;
    }));
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // workers go before the embedding fake, the database and the server that they use.
  std::optional<Cluster> server_;
  std::optional<Database> db_;
  HeldEmbeddings embeddings_;
  const GitRepo repo_ =
      GitRepo::Create({{"first.go", "package main\n\n// First is the first.\nfunc First() {}\n"}});
  std::array<std::optional<Worker>, 2> workers_;
  int64_t repo_id_ = 0;
};

TEST_F(CorpusFaultUnixTest, AWorkerKilledMidIngestionPublishesNothingAndTheOtherIngestsOnce) {
  Ingest(First());
  const int64_t before = AwaitPublished(First());
  ASSERT_NE(before, 0);

  repo_.Commit({{"second.go", "package main\n\n// Second comes later.\nfunc Second() {}\n"}});
  embeddings_.Hold();
  // Read while no ingestion is running, so a higher count can only come from the next one, whose
  // answer is already being held.
  const size_t asked = embeddings_.Requests();
  Ingest(First());
  ASSERT_TRUE(Eventually([&] { return embeddings_.Requests() > asked; }));
  // Killed before the release, or the ingestion could still get its vectors and publish.
  First().Kill();
  embeddings_.Release();

  // Searches still read the whole generation of before; the killed one is only being built.
  EXPECT_EQ(Published(), before);
  EXPECT_THAT(Files(before), ::testing::ElementsAre("first.go"));
  EXPECT_EQ(DB().Count("corpus_generations WHERE state = 'building' AND kind = 'code'"), 1);

  Ingest(Second());
  const int64_t after = AwaitPublished(Second(), before);
  EXPECT_EQ(DB().Count("corpus_publications WHERE repo_id = $1::bigint AND kind = 'code'", repo_id_), 1);
  EXPECT_EQ(DB().Get<std::string>("SELECT state FROM corpus_generations WHERE id = $1::bigint", after),
            "complete");
  EXPECT_THAT(Files(after), ::testing::ElementsAre("first.go", "second.go"));
  const json::Value found =
      Second().Api().Get(fmt::format("/internal/repos/{}/corpus/search?q=Second", repo_id_)).JSON();
  EXPECT_GE(found["count"].Int(), 1) << json::Encode(found);

  // The abandoned build is kept while it may still be running, and dropped once it cannot be.
  RunCleanUp(Second());
  // The replaced generation must go while the abandoned build, only just started, must stay; the
  // count of 1 below checks the second half.
  ASSERT_TRUE(Eventually([&] {
    return DB().Count("corpus_generations WHERE state = 'complete' AND id <> $1::bigint AND kind = 'code'",
                      after) == 0;
  }));
  EXPECT_EQ(DB().Count("corpus_generations WHERE state = 'building'"), 1);
  // Backdating the start makes the build look three hours older, which spares the test the wait.
  DB().Exec(
      "UPDATE corpus_generations SET started_at = started_at - INTERVAL '3 hours' WHERE state = "
      "'building'");
  RunCleanUp(Second());
  ExpectCleanedUp();
}

TEST_F(CorpusFaultUnixTest, AWorkerKilledMidCleanUpLeavesAPartitionThatTheNextCleanUpDrops) {
  Ingest(First());
  const int64_t before = AwaitPublished(First());
  repo_.Commit({{"second.go", "package main\n\nfunc Second() {}\n"}});
  Ingest(First());
  const int64_t after = AwaitPublished(First(), before);

  // An ASSERT inside MidDetach() only leaves that function, so the wrapper is what ends the test
  // when the half-way state was not reached.
  ASSERT_NO_FATAL_FAILURE(MidDetach(First(), before, [&] { First().Kill(); }));
  EXPECT_EQ(Published(), after);
  const json::Value found =
      Second().Api().Get(fmt::format("/internal/repos/{}/corpus/search?q=Second", repo_id_)).JSON();
  EXPECT_GE(found["count"].Int(), 1) << json::Encode(found);

  RunCleanUp(Second());
  ExpectCleanedUp();
  EXPECT_EQ(Published(), after);
  EXPECT_EQ(DB().Count("pg_tables WHERE tablename = $1", fmt::format("corpus_generation_{}", before)), 0);
}

class CorpusOutageUnixTest : public CorpusFaultUnixTest {
 protected:
  // These tests stop the server, which would cut off everything else on a shared one, and they
  // dereference server_, which must therefore hold a value.
  CorpusOutageUnixTest() : CorpusFaultUnixTest(/*own_server=*/true) {}
};

// The outage lasts 20 s of real time: the pool and the ingestion wait by the wall clock.
TEST_F(CorpusOutageUnixTest, AnIngestionThatLosesTheDatabaseForTwentySecondsPublishesNothingHalfWay) {
  Ingest(First());
  const int64_t before = AwaitPublished(First());

  repo_.Commit({{"second.go", "package main\n\n// Second comes later.\nfunc Second() {}\n"}});
  embeddings_.Hold();
  const size_t asked = embeddings_.Requests();
  Ingest(First());
  ASSERT_TRUE(Eventually([&] { return embeddings_.Requests() > asked; }));
  // Stopped while the answer is held, so the vectors arrive when there is no database to write
  // them to.
  server_->Stop();
  embeddings_.Release();
  std::this_thread::sleep_for(20s);
  server_->Start();

  // The ingestion either failed or finished whole; a second one publishes the tree once either way.
  AwaitPublished(First(), 0);
  const int64_t during = Published();
  EXPECT_TRUE(during == before || Files(during) == kWhole);
  Ingest(Second());
  ASSERT_TRUE(Eventually([&] {
    // Read once per poll, so that both conditions judge the same generation.
    const int64_t now = Published();
    return now != before && Files(now) == kWhole &&
           Second().Api().Get(fmt::format("/internal/repos/{}/corpus/stats", repo_id_)).JSON()["indexing"] ==
               json::Array();
  })) << Second().Log();
  EXPECT_EQ(DB().Count("corpus_publications WHERE repo_id = $1::bigint AND kind = 'code'", repo_id_), 1);
  EXPECT_EQ(
      DB().Count("corpus_generations WHERE state = 'building' AND started_at < NOW() - INTERVAL '1 minute'"),
      0);

  DB().Exec(
      "UPDATE corpus_generations SET started_at = started_at - INTERVAL '3 hours' WHERE state = "
      "'building'");
  RunCleanUp(Second());
  ExpectCleanedUp();
  // The first worker was not restarted, so a hit here shows that it found its way back to the
  // database.
  EXPECT_GE(First()
                .Api()
                .Get(fmt::format("/internal/repos/{}/corpus/search?q=Second", repo_id_))
                .JSON()["count"]
                .Int(),
            1);
}

TEST_F(CorpusOutageUnixTest, ACleanUpThatLosesTheDatabaseMidDetachIsFinishedByTheNext) {
  Ingest(First());
  const int64_t before = AwaitPublished(First());
  repo_.Commit({{"second.go", "package main\n\nfunc Second() {}\n"}});
  Ingest(First());
  const int64_t after = AwaitPublished(First(), before);
  ASSERT_NO_FATAL_FAILURE(MidDetach(First(), before, [&] {
    // The pending mark is already committed at this point, so it survives the restart, while the
    // sessions of the reader and the clean-up do not.
    server_->Stop();
    std::this_thread::sleep_for(20s);
    server_->Start();
  }));

  EXPECT_EQ(Published(), after);
  RunCleanUp(Second());
  ExpectCleanedUp();
  EXPECT_EQ(Published(), after);
  EXPECT_GE(First()
                .Api()
                .Get(fmt::format("/internal/repos/{}/corpus/search?q=Second", repo_id_))
                .JSON()["count"]
                .Int(),
            1);
}

}  // namespace
}  // namespace qv::test
