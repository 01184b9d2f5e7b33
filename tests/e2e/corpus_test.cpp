/*
 * Follows one repository from a finished agent run to a search hit, then ingests the unchanged
 * tree again and cleans up. The order of the steps carries the checks: both kinds must be
 * published before the embedding requests are counted, and the second code generation must be
 * complete before the clean-up can drop the first.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "knowledge/embed/testing.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

// EmbeddingService comes first among the bases, so Service exists when its URL is passed to
// TaskFixture, and it is destroyed after the worker that calls it.
class CorpusUnixTest : public EmbeddingService, public TaskFixture {
 protected:
  CorpusUnixTest() : TaskFixture({{"EMBEDDING_SIDECAR_URL", Service.URL()}}) {}

  bool Published(int64_t repo, std::string_view kind) const {
    return Eventually([&] {
      // The row alone is not enough, as ingestion may still be running for the repository; the
      // empty `indexing` list shows that it has come to rest.
      return db_.Count("corpus_publications WHERE repo_id = $1::bigint AND kind = $2", repo, kind) == 1 &&
             worker_.Api().Get(fmt::format("/internal/repos/{}/corpus/stats", repo)).JSON()["indexing"] ==
                 json::Array();
    });
  }
};

TEST_F(CorpusUnixTest, ASuccessfulRunReindexesItsRepositoryForLaterSearches) {
  const int64_t repo = AddLocalRepo();
  agent_.Once(kAttempt, Script()
                            .Write("retry.go",
                                   "package main\n\n// RetryWithBackoff waits longer each time.\n"
                                   "func RetryWithBackoff() {}\n")
                            .ClaudeSucceeds("Added the retry"));
  const FiledTask task =
      RunTask({{"repo_id", repo}, {"task_key", "CO-1"}, {"title", "Retry"}, {"git_flow", "commit"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  ASSERT_TRUE(Published(repo, "code"));
  ASSERT_TRUE(Published(repo, "doc"));

  const json::Value found = worker_.Api().Get("/internal/tasks/CO-1/corpus/search?q=RetryWithBackoff").JSON();
  ASSERT_GE(found["count"].Int(), 1) << json::Encode(found);
  EXPECT_TRUE(std::ranges::any_of(found["results"].Items(), [](const json::Value& hit) {
    return hit["path"] == "retry.go";
  })) << json::Encode(found["results"]);
  EXPECT_EQ(found["retrieval"]["index_freshness"], "current");
  EXPECT_EQ(found["retrieval"]["embedding_coverage"], "complete");

  // The same tree again is copied, not embedded again.
  const size_t requests = Service.Requests();
  const json::Value again =
      worker_.Api().Post(fmt::format("/internal/repos/{}/corpus/ingest", repo), R"({"kind":"code"})").JSON();
  EXPECT_EQ(again["status"], "started");
  ASSERT_TRUE(Eventually([&] {
    return db_.Count("corpus_generations WHERE repo_id = $1::bigint AND kind = 'code' AND state = 'complete'",
                     repo) == 2;
  }));
  EXPECT_EQ(Service.Requests(), requests);

  // The clean-up job drops the generation that the new one replaced, partition and all.
  db_.SetSetting("corpus_generation_keep", 0);
  worker_.RunJob("corpus_generation_gc");
  EXPECT_TRUE(Eventually([&] {
    return db_.Count("corpus_generations WHERE repo_id = $1::bigint AND kind = 'code'", repo) == 1;
  }));
  // One partition belongs to the code generation and one to the doc generation; a leftover of the
  // replaced one would make it 3.
  EXPECT_EQ(db_.Count("pg_inherits WHERE inhparent = 'corpus_generation_chunks'::regclass"), 2);
  EXPECT_GE(worker_.Api().Get("/internal/tasks/CO-1/corpus/search?q=RetryWithBackoff").JSON()["count"].Int(),
            1);
}

}  // namespace
}  // namespace qv::test
