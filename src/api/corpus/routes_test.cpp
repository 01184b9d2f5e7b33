/*
 * Indexes a small directory through the ingest route and then queries the corpus routes about it.
 * Ingestion runs in the background, so the tests go through Index, which waits for the job before
 * anything is read.
 */
#include "api/corpus/routes.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "knowledge/corpus/jobs.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::api::corpus {
namespace {

// The members are built in order: the repository row needs the path of root_, and the first Serve
// needs the rest of the fixture.
class CorpusRoutesTest : public test::RouteTest {
 protected:
  CorpusRoutesTest() {
    EXPECT_TRUE(os::WriteFile(root_.Path("README.md"), "# Retry\n\nRetry with backoff.\n"));
    EXPECT_TRUE(os::WriteFile(root_.Path("main.go"), "package main\n\nfunc retry() {}\n"));
    deps_.Corpus = indexer_;
    // The initialiser of api_ has already served once, but with no indexer in deps_. Serving again
    // gives the handlers a copy of deps_ that has it.
    api_ = Serve(Register);
  }

  // Indexes one kind through the route and waits for it.
  void Index(int64_t repo, std::string_view kind) {
    const json::Value started = api_.Post(fmt::format("/internal/repos/{}/corpus/ingest", repo),
                                          fmt::format(R"({{"kind":"{}"}})", kind))
                                    .JSON();
    // A fatal failure here leaves only this helper, not the test that called it, and skips the
    // Join.
    ASSERT_EQ(started["status"], "started") << json::Encode(started);
    indexer_->Join();
  }

  test::TempDir root_;
  const std::shared_ptr<qv::corpus::Indexer> indexer_ = std::make_shared<qv::corpus::Indexer>(log_.Logger());
  // For a local repository, gitea_url holds the directory to index.
  const int64_t repo_ = db_.InsertRepo({{"provider", "local"}, {"gitea_url", root_.Path()}});
  test::ApiClient api_ = Serve(Register);
};

TEST_F(CorpusRoutesTest, AnIngestedRepositoryIsSearchedWithItsReport) {
  // Docs and the empty kind must be stored as doc and code, the names under which the statistics
  // are read below.
  Index(repo_, "Docs");
  Index(repo_, "");
  const json::Value stats = api_.Get(fmt::format("/internal/repos/{}/corpus/stats", repo_)).JSON();
  EXPECT_EQ(stats["doc"]["files"], 1);
  EXPECT_EQ(stats["code"]["files"], 1);
  EXPECT_EQ(stats["indexing"], json::Array());

  const json::Value found =
      api_.Get(fmt::format("/internal/repos/{}/corpus/search?q=retry&limit=100", repo_)).JSON();
  EXPECT_EQ(found["count"], 3);
  EXPECT_EQ(found["retrieval_mode"], "lexical");
  EXPECT_EQ(found["retrieval"]["index_freshness"], "current");
  EXPECT_EQ(found["retrieval"]["embedding_status"], "disabled");

  const json::Value hit = found["results"][0];
  const std::string evidence = fmt::format("/internal/repos/{}/corpus/chunks/{}?revision={}", repo_,
                                           hit["chunk_id"].String(), hit["source_revision"].String());
  // Without a token and without a task_key there is nothing to grant access, so the request is
  // refused before the chunk is looked up.
  EXPECT_EQ(api_.WithoutToken().Get(evidence).Refusal(),
            "401 task scope or operator authentication required");
  const json::Value read = api_.Get(evidence).JSON();
  EXPECT_EQ(read["status"], "ok");
  EXPECT_EQ(read["content"], hit["snippet"]);
  // The task owns a different, newly inserted repository, so its scope does not cover the chunk.
  db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", db_.InsertRepo()}});
  EXPECT_EQ(api_.WithoutToken().Get(evidence + "&task_key=AB-1").Refusal(),
            "403 repository is outside task scope");
  EXPECT_EQ(api_.Get(evidence + "&expand=all").Refusal(), "400 expand must be parent or adjacent");
  EXPECT_EQ(api_.Get(evidence + "&adjacent=2").Refusal(),
            "400 adjacent requires expand=adjacent and must be 0..50");
  // 4001 lies above the hard ceiling of 4000, so no value of the setting could allow it.
  EXPECT_EQ(api_.Get(evidence + "&max_tokens=4001").Refusal(), "400 max_tokens exceeds configured bound");
}

TEST_F(CorpusRoutesTest, ATaskSearchesOnlyWhatItsScopeMayRead) {
  Index(repo_, "code");
  const int64_t other = db_.InsertRepo();
  db_.InsertTask({{"task_key", "AB-2"}, {"repo_id", repo_}});
  db_.InsertTask({{"task_key", "AB-3"}});

  const json::Value own = api_.Get("/internal/tasks/AB-2/corpus/search?q=retry").JSON();
  EXPECT_EQ(own["count"], 1);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'memory_queried'"), 1);
  // Asking for a repository outside the scope gives an empty answer that lists it as denied, not
  // an error status.
  const json::Value denied =
      api_.Get(fmt::format("/internal/tasks/AB-2/corpus/search?q=retry&repo_ids={}", other)).JSON();
  EXPECT_EQ(denied["count"], 0);
  EXPECT_EQ(denied["retrieval"]["scope_status"], "denied");
  EXPECT_EQ(denied["retrieval"]["denied_repo_ids"], json::Array{other});
  const json::Value none = api_.Get("/internal/tasks/AB-3/corpus/search?q=retry").JSON();
  EXPECT_EQ(none["error"], "task has no repo");
  EXPECT_EQ(none["retrieval_status"], "no_repository");
  EXPECT_EQ(api_.Get("/internal/tasks/AB-9/corpus/search?q=retry").Refusal(), "404 task 'AB-9' not found");

  EXPECT_EQ(api_.Get("/internal/corpus/search?q=retry&repo_ids=1,x").Refusal(),
            "400 repo_ids must be comma-separated integers");
  // With neither a task nor repo_ids, the search still finds the one indexed repository.
  EXPECT_EQ(api_.Get("/internal/corpus/search?q=retry").JSON()["count"], 1);
}

TEST_F(CorpusRoutesTest, OneIngestionOfAKindRunsAtATime) {
  // The claim is taken directly and no job is started for it, so it is still held when the request
  // arrives. The request has no body and therefore asks for code.
  ASSERT_TRUE(indexer_->Claim(repo_, "code"));
  EXPECT_EQ(api_.Post(fmt::format("/internal/repos/{}/corpus/ingest", repo_)).JSON()["status"],
            "already running");
  // The directory does not exist, but that comes out only inside the job: the ingestion reports
  // started, and the statistics carry the error afterwards.
  const int64_t missing = db_.InsertRepo({{"provider", "local"}, {"gitea_url", root_.Path("gone")}});
  Index(missing, "doc");
  EXPECT_EQ(api_.Get(fmt::format("/internal/repos/{}/corpus/stats", missing)).JSON()["doc"]["error"],
            "local repo root not available on this worker");
  EXPECT_EQ(api_.Get("/internal/repos/x/corpus/stats").Refusal(), "422 repo_id must be an integer");
}

}  // namespace
}  // namespace qv::api::corpus
