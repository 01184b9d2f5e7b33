/*
 * Runs recall end to end against the fixture's database and embedding service, and checks both the
 * returned order and the retrieval report. Settings, votes and embeddings are planted per test to
 * steer which lane runs and how rows are weighted. The tests share one report member through the
 * Recall helper, so a test that recalls more than once resets it or passes another where leftovers
 * would matter.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/kb.h"
#include "knowledge/memory/testing.h"

namespace qv::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Wraps the knowledge base call with an empty topic and the shared report, so that a test can
// inspect report_ right after the recall.
class RecallTest : public test::MemoryFixture {
 protected:
  std::vector<Memory> Recall(std::string_view text, int64_t limit) {
    return kb_.Recall(ctx_, text, "", limit, &report_);
  }

  report::Retrieval report_;
};

TEST_F(RecallTest, FusesBothLanesByDefault) {
  const int64_t id = InsertMemory("lint before commit");
  // Shares no word with the query and points away from it, so neither lane may return it: the
  // default minimum similarity of 0 drops negative cosines.
  InsertMemory("opposite direction entirely", {{"embedding", json::Encode(std::vector<float>(768, -0.1F))}});
  EXPECT_THAT(test::IDsOf(Recall("lint commit", 5)), ElementsAre(id));  // A negative cosine is no candidate.
  EXPECT_EQ(report_.Response({}, 1)["retrieval_mode"], "hybrid");
  EXPECT_EQ(report_.Reranker, "not_requested");
  EXPECT_EQ(report_.CrossRepo, nullptr);
}

TEST_F(RecallTest, FallsBackToTheLexicalLaneWhenTheServiceFailsOrIsAbsent) {
  InsertMemory("lint before commit");
  // Without a query vector the vector lane is never started, which is why its status below is
  // "not_requested" while the embedding is "unavailable".
  service_.Fail(503);
  EXPECT_THAT(Recall("lint commit", 5), SizeIs(1));
  json::Object answer = report_.Response({}, 1);
  EXPECT_EQ(answer["retrieval_mode"], "lexical");
  EXPECT_EQ(answer["retrieval_status"], "partial");
  EXPECT_EQ(answer["retrieval"]["embedding_status"], "unavailable");
  EXPECT_EQ(answer["retrieval"]["vector_status"], "not_requested");

  // A disabled embedder is a configuration and not a failure, so the same lexical answer now
  // reports "ok" instead of "partial".
  kb_.Embed = embed::New("", {});
  report::Retrieval disabled;
  EXPECT_THAT(kb_.Recall(ctx_, "lint commit", "", 5, &disabled), SizeIs(1));
  answer = disabled.Response({}, 1);
  EXPECT_EQ(answer["retrieval_mode"], "lexical");
  EXPECT_EQ(answer["retrieval_status"], "ok");
  EXPECT_EQ(answer["retrieval"]["embedding_status"], "disabled");
}

TEST_F(RecallTest, SingleLaneWithFeedbackFetchesMoreAndReranks) {
  db_.SetSetting("memory_hybrid_recall", false);
  // Three unhelpful votes weigh 0.7, no votes 1 and three helpful ones 1.3. With nine rows stored
  // and a limit of 2, feedback can only lift the right pair if more than two rows are fetched.
  for (int i = 0; i < 7; ++i) InsertMemory("cluster setup guide", {{"not_helpful_count", 3}});
  const int64_t plain = InsertMemory("cluster setup");
  const int64_t liked = InsertMemory("cluster setup", {{"helpful_count", 3}});
  const std::vector<Memory> found = Recall("cluster setup", 2);
  EXPECT_THAT(test::IDsOf(found), ElementsAre(liked, plain));
  EXPECT_TRUE(report_.Truncated);
  // The lane counts its rows as recalled before Recall cuts them, so the rows dropped afterwards
  // are included.
  EXPECT_EQ(db_.Count("repo_memories WHERE recall_count = 1"), 8);  // 4 × 2 were fetched.
}

TEST_F(RecallTest, TunnelsIntoReadableRepositoriesAtHalfWeight) {
  db_.SetSetting("memory_cross_repo_tunnels", true);
  const int64_t other = db_.InsertRepo();
  const int64_t own = InsertMemory("release checklist steps");
  const int64_t foreign = InsertMemory("release checklist steps", {{"repo_id", other}});

  // Allowed is not set yet, so the readable repositories come from the resolved task scope.
  Recall("release checklist", 5);
  EXPECT_EQ(report_.CrossRepo->Scope, "no_repository");  // The repository's own scope reaches no other.

  // The own repository is listed on purpose: AllowedIDs has to filter it out, and the Repos check
  // below expects only the other one.
  kb_.Allowed = std::vector<int64_t>{repo_, other};
  report_ = {};
  const std::vector<Memory> found = Recall("release checklist", 5);
  ASSERT_THAT(test::IDsOf(found), ElementsAre(own, foreign));
  EXPECT_TRUE(found[1].CrossRepo);
  EXPECT_FALSE(found[0].CrossRepo);
  // Each row comes first in its own search and has no votes, so both start from the same score and
  // only the halving separates them.
  EXPECT_DOUBLE_EQ(found[1].Score, found[0].Score / 2);
  EXPECT_THAT(report_.CrossRepo->Repos, ElementsAre(other));

  report_ = {};
  // Asking for a type takes the path around Recall, so the tunnel setting has no effect and no
  // cross-repository report is created.
  EXPECT_THAT(test::IDsOf(kb_.Search(ctx_, "release checklist", "note", "", 5, &report_)), ElementsAre(own));
  EXPECT_EQ(report_.CrossRepo, nullptr);
}

TEST_F(RecallTest, ReportsTheMissingReranker) {
  // The text "yes" has to be read as true for the expectations below to hold.
  db_.SetSetting("memory_llm_rerank", "yes");
  InsertMemory("something");
  Recall("something", 5);
  EXPECT_EQ(report_.Reranker, "unsupported");
  EXPECT_TRUE(log_.Contains("memory_llm_rerank is on but rerank is not implemented"));
}

TEST_F(RecallTest, ContextCandidatesRankRecalledMemoriesAsKnowledge) {
  std::vector<int64_t> ids;
  // Forty rows exceed both limits used below, so the item counts show the limit and not the
  // supply.
  for (int i = 0; i < 40; ++i) ids.push_back(InsertMemory(fmt::format("flaky build {}", i)));
  const ContextCandidates candidates = kb_.ContextCandidates(ctx_, "AB-1 flaky build\nfix it", 2);
  // 2 pushed plus 32.
  ASSERT_THAT(candidates.Items, SizeIs(34));
  const contextselect::Item& first = candidates.Items[0];
  EXPECT_EQ(first.Rank, 300);
  EXPECT_EQ(candidates.Items[9].Rank, 291);
  EXPECT_EQ(first.Group, "knowledge");
  EXPECT_EQ(first.Admission, "established");
  EXPECT_EQ(first.Lifecycle, "active");
  EXPECT_EQ(first.RepoID, repo_);
  EXPECT_THAT(first.ID, ::testing::StartsWith("memory:"));
  EXPECT_THAT(first.Version, ::testing::StartsWith("sha256:"));
  // The wildcard before the offset leaves room for the optional microseconds that FormatTimestamp
  // writes.
  EXPECT_THAT(first.Text, ::testing::MatchesRegex(
                              R"(\[note; recorded .*\+00:00; verify before relying on it\] flaky build .*)"));
  EXPECT_EQ(candidates.Retrieval["memory"]["retrieval_status"], "ok");
  // ContextCandidates itself seeds the report with the own repository; the search does not fill
  // that list.
  EXPECT_EQ(candidates.Retrieval["memory"]["retrieval"]["searched_repo_ids"], json::Array{repo_});
  // Ten pushed items are capped at 3, hence 3 + 32.
  EXPECT_THAT(kb_.ContextCandidates(ctx_, "flaky build", 10).Items, SizeIs(35));
}

}  // namespace
}  // namespace qv::memory
