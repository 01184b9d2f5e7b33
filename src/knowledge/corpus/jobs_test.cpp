/*
 * Checks the bookkeeping of the Indexer on the test's own thread, without background tasks. One
 * test follows claims through refusal, release and renewal; the other compares the statistics of
 * an empty repository with those after one success and one failure.
 */
#include "knowledge/corpus/jobs.h"

#include <string>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

class IndexerTest : public ::testing::Test {
 protected:
  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
  const int64_t repo_ = db_.InsertRepo();
  // Declared last and therefore destroyed first, while the log and the database still exist.
  Indexer indexer_{log_.Logger()};
};

TEST_F(IndexerTest, OneIngestionRunsPerRepositoryAndKind) {
  EXPECT_TRUE(indexer_.Claim(repo_, "code"));
  EXPECT_FALSE(indexer_.Claim(repo_, "code"));
  EXPECT_TRUE(indexer_.Claim(repo_, "doc"));
  EXPECT_EQ(indexer_.IsIndexing(repo_), (std::vector<std::string>{"code", "doc"}));
  EXPECT_TRUE(indexer_.IsIndexing(repo_ + 1).empty());

  // A job that cannot have its folder releases the claim and keeps the reason.
  indexer_.RunClaimed(
      Context::Background(), db_.Pool(), repo_, "code", false, nullptr,
      [](const Context&) -> Result<std::string> { return Errorf("local repo root not available"); });
  // The capital letter is deliberate: the lookup normalises the kind and finds the error kept
  // under "code".
  EXPECT_EQ(indexer_.LastIngestError(repo_, "Code"), "local repo root not available");
  EXPECT_EQ(indexer_.IsIndexing(repo_), (std::vector<std::string>{"doc"}));
  EXPECT_TRUE(indexer_.Claim(repo_, "code")) << "a new claim forgets the error";
  EXPECT_EQ(indexer_.LastIngestError(repo_, "code"), "");
}

TEST_F(IndexerTest, StatisticsShowWhatIsPublishedAndWhatFailed) {
  const Stats empty = indexer_.RepoStats(Context::Background(), &db_.Pool(), repo_);
  // The fields marked kOmitEmpty are left out, while missing times are written as null.
  EXPECT_EQ(json::Encode(empty),
            fmt::format(R"({{"repo_id":{},"code":{{"last_indexed":null,"chunks":0,"files":0,)"
                        R"("last_ingest_at":null,"error":""}},"doc":{{"last_indexed":null,)"
                        R"("chunks":0,"files":0,"last_ingest_at":null,"error":""}},)"
                        R"("indexing":[]}})",
                        repo_));

  ASSERT_TRUE(os::WriteFile(root_.Path("README.md"), "# Hello\n"));
  // "docs" is normalised, so the result appears under Doc. Without an embedder its chunk has no
  // vector, hence the coverage "none".
  indexer_.RunJob(Context::Background(), db_.Pool(), repo_, root_.Path(), "docs", false, nullptr);
  indexer_.RunJob(Context::Background(), db_.Pool(), repo_, root_.Path("missing"), "code", false, nullptr);
  const Stats stats = indexer_.RepoStats(Context::Background(), &db_.Pool(), repo_);
  EXPECT_EQ(stats.Doc.Chunks, 1);
  EXPECT_EQ(stats.Doc.Coverage, "none");
  ASSERT_TRUE(stats.Doc.LatestAttempt);
  EXPECT_EQ(stats.Doc.LatestAttempt->State, "complete");
  EXPECT_TRUE(stats.Doc.LastIngestAt);
  EXPECT_EQ(stats.Code.Error, "repo root not available");
  // The missing folder is refused before a generation is begun, so there is an error but no
  // attempt in the database.
  EXPECT_FALSE(stats.Code.LatestAttempt);
}

}  // namespace
}  // namespace qv::corpus
