/*
 * Checks how memory searches filter, rank and weigh, from pure functions up to whole searches over
 * a real table. The plain tests pin the SQL condition, the timestamp text and the two weights. The
 * fixture tests write rows straight into repo_memories, search them through the single lane or the
 * fused one, and read three things back: the order of ids, the scores with their lanes, and the
 * retrieval report. Making the embedding fake fail forces the full-text lane to answer alone.
 */
#include "knowledge/memory/search.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "knowledge/memory/testing.h"
#include "support/matchers.h"

namespace qv::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// A placeholder's number is its position in the whole parameter list, so a condition can be
// appended to a statement that already binds values. The shared `none` shows it: the empty query
// adds no value, the repository list becomes $1, and the excluded repository then becomes $2.
TEST(WhereClauseTest, NumbersItsValuesAfterThoseAddedBefore) {
  db::Params params;
  params.Add(std::string("vector"));
  EXPECT_EQ((MemoryQuery{.RepoID = 7, .MemoryType = "decision", .Topic = "db"}.WhereClause(params)),
            "superseded_by IS NULL AND repo_id = $2 AND memory_type = $3 AND topic = $4");
  db::Params none;
  EXPECT_EQ(MemoryQuery{}.WhereClause(none),
            "superseded_by IS NULL AND TRUE AND memory_type <> 'transcript'");
  EXPECT_EQ((MemoryQuery{.RepoIDs = {1, 2}}.WhereClause(none)),
            "superseded_by IS NULL AND repo_id = ANY($1) AND memory_type <> 'transcript'");
  EXPECT_EQ(
      (MemoryQuery{.ExcludeRepoID = 3}.WhereClause(none)),
      "superseded_by IS NULL AND repo_id <> $2 AND repo_id IS NOT NULL AND memory_type <> 'transcript'");
}

// The fraction is cut to whole microseconds, not rounded: 120,000,999 ns shows as .120000 and the
// last 999 ns are dropped.
TEST(FormatTimestampTest, ShowsMicrosecondsOnlyWhenThereAreAny) {
  const Time whole = test::Must(ParseRFC3339("2025-03-01T14:05:09Z"));
  EXPECT_EQ(FormatTimestamp(whole), "2025-03-01 14:05:09+00:00");
  EXPECT_EQ(FormatTimestamp(whole + std::chrono::nanoseconds(120'000'999)),
            "2025-03-01 14:05:09.120000+00:00");
}

// An age of one half-life gives 0.5, while a time in the future or a half-life of 0 leaves the
// weight at 1. For feedback, 5 helpful votes give 1.5, capped at 1.3; 4 unhelpful ones give 0.6,
// raised to 0.7; 2 helpful ones with a flag give 1.2 / 2 = 0.6.
TEST(WeightTest, DecaysByHalfLifeAndBoundsFeedback) {
  const Time now = test::Must(ParseRFC3339("2025-03-31T00:00:00Z"));
  EXPECT_DOUBLE_EQ(DecayFactor(now - std::chrono::hours(24 * 30), 30, now), 0.5);
  EXPECT_DOUBLE_EQ(DecayFactor(now + std::chrono::hours(24), 30, now), 1);
  EXPECT_DOUBLE_EQ(DecayFactor(now - std::chrono::hours(24 * 30), 0, now), 1);
  EXPECT_DOUBLE_EQ(FeedbackWeight({.HelpfulCount = 5}), 1.3);
  EXPECT_DOUBLE_EQ(FeedbackWeight({.NotHelpfulCount = 4}), 0.7);
  EXPECT_DOUBLE_EQ(FeedbackWeight({.HelpfulCount = 2, .Flag = "stale"}), 0.6);
  // Memory 1 falls to 0.7 and goes last. Memories 2 and 3 tie at 1 and must keep their input
  // order, so the sort has to be stable.
  const std::vector<Memory> ranked = ApplyFeedback(
      {{.ID = 1, .Score = 1, .NotHelpfulCount = 3}, {.ID = 2, .Score = 1}, {.ID = 3, .Score = 1}});
  EXPECT_THAT(test::IDsOf(ranked), ElementsAre(2, 3, 1));
}

class MemorySearchTest : public test::MemoryFixture {
 protected:
  // Takes the query by value so that it can point Report at the fixture's report_. Each call in a
  // test writes to that same report, so check it before the next call.
  std::vector<Memory> Hybrid(std::string_view text, MemoryQuery query) {
    query.Report = &report_;
    return SearchMemoryHybrid(ctx_, &db_.Pool(), kb_.Embed.get(), log_.Logger(), text, query);
  }
  int64_t RecallCount(int64_t id) {
    return db_.Get("SELECT recall_count FROM repo_memories WHERE id = $1", id);
  }

  report::Retrieval report_;
};

// The archived row shares the query's words and must still stay out of both lanes, because only
// active memories are searched.
TEST_F(MemorySearchTest, SingleLaneUsesVectorsAndFallsBackToFullText) {
  const int64_t near = InsertMemory("database migration order");
  InsertMemory("unrelated gardening advice");
  InsertMemory("archived database migration note", {{"archived_at", "2025-01-01T00:00:00Z"}});

  std::vector<Memory> found = SearchMemory(ctx_, &db_.Pool(), kb_.Embed.get(), log_.Logger(), repo_,
                                           "database migration", "", "", 1, &report_);
  ASSERT_THAT(test::IDsOf(found), ElementsAre(near));
  EXPECT_THAT(found[0].Scores.Lanes, Optional(ElementsAre("vector")));
  EXPECT_GT(found[0].Score, 0.5);
  EXPECT_EQ(report_.Vector, "ok");
  // Two active memories compete for a limit of 1, so the report must tell the caller that
  // something was left out.
  EXPECT_TRUE(report_.Truncated);

  // From here the query text cannot be embedded, which sends the same search down the full-text
  // lane. A fresh report keeps the first search's lane states out of the checks.
  service_.Fail(503);
  report::Retrieval fallback;
  found = SearchMemory(ctx_, &db_.Pool(), kb_.Embed.get(), log_.Logger(), repo_, "migration", "", "", 5,
                       &fallback);
  ASSERT_THAT(test::IDsOf(found), ElementsAre(near));
  EXPECT_THAT(found[0].Scores.Lanes, Optional(ElementsAre("lexical")));
  EXPECT_EQ(found[0].Similarity, 0);
  EXPECT_EQ(found[0].Score, found[0].Scores.LexicalScore.value());
  EXPECT_EQ(fallback.Embedding, "unavailable");
  EXPECT_EQ(fallback.Lexical, "ok");
  EXPECT_FALSE(fallback.Truncated);
  // One for each of the two searches that returned it, whichever lane found it.
  EXPECT_EQ(RecallCount(near), 2);
}

// No memory type is given, so the transcript row is left out of the listing. Listed rows come from
// no lane, hence the absent Lanes.
TEST_F(MemorySearchTest, ABlankTextListsTheNewestActiveMemories) {
  const int64_t older = InsertMemory("first", {{"created_at", "2025-01-01T00:00:00Z"}});
  const int64_t newer = InsertMemory("second", {{"created_at", "2025-02-01T00:00:00Z"}});
  InsertMemory("a transcript chunk", {{"memory_type", "transcript"}});
  const std::vector<Memory> listed = Hybrid("  ", {.RepoID = repo_, .Limit = 10});
  EXPECT_THAT(test::IDsOf(listed), ElementsAre(newer, older));
  EXPECT_EQ(listed[0].Scores.Lanes, std::nullopt);
  EXPECT_EQ(report_.Listing, "ok");
  EXPECT_TRUE(report_.Recent);
  // The same repository, but given through RepoIDs: the listing needs the single RepoID, so a
  // blank text finds nothing here.
  EXPECT_THAT(Hybrid("", {.RepoIDs = {repo_}, .Limit = 10}), ::testing::IsEmpty());
}

TEST_F(MemorySearchTest, HybridFusesTheLanesByRank) {
  // The vector lane ranks by shared words, the full-text lane by matched terms.
  const int64_t both = InsertMemory("cache invalidation cache invalidation");
  const int64_t vector_only = InsertMemory("invalidation strategy cache layer tuning extra words");
  // Without an embedding the vector lane cannot reach this row, so its similarity must stay absent
  // in Scores and 0 in the memory.
  const int64_t lexical_only = InsertMemory("caches invalidated", {{"embedding", nullptr}});
  // This row holds both search words but awaits review; the loop over the results below checks
  // that no such memory comes back.
  db_.Exec(
      "INSERT INTO repo_memories (repo_id, content, metadata) VALUES ($1, 'cache invalidation, "
      "review_required', "
      "'{\"provenance\":{\"admission\":\"review_required\"}}')",
      repo_);

  const std::vector<Memory> found = Hybrid("cache invalidation", {.RepoID = repo_, .Limit = 10});
  ASSERT_GE(found.size(), 3U);
  EXPECT_EQ(found[0].ID, both);
  EXPECT_THAT(found[0].Scores.Lanes, Optional(ElementsAre("vector", "lexical")));
  // Ranks count from 0, so first place in a lane is worth 1 / (60 + 0). First in both lanes gives
  // 2 / 60, about 0.033.
  EXPECT_DOUBLE_EQ(*found[0].Scores.FusionScore, 1.0 / 60 + 1.0 / 60);
  const auto lexical =
      std::find_if(found.begin(), found.end(), [&](const Memory& m) { return m.ID == lexical_only; });
  ASSERT_NE(lexical, found.end());
  EXPECT_EQ(lexical->Scores.VectorSimilarity, std::nullopt);
  EXPECT_EQ(lexical->Similarity, 0);
  EXPECT_THAT(lexical->Scores.Lanes, Optional(ElementsAre("lexical")));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Memory& m) { return m.ID == vector_only; }));
  for (const Memory& memory : found) EXPECT_EQ(memory.Provenance.Admission, "established");
  EXPECT_EQ(report_.Embedding, "ok");
  EXPECT_EQ(report_.Vector, "ok");
  EXPECT_EQ(report_.Lexical, "ok");
}

// The floor applies to the vector lane alone. A memory below it loses that lane's share of the
// fused score but can still be found by its words.
TEST_F(MemorySearchTest, HybridDropsVectorCandidatesBelowTheFloor) {
  const int64_t close = InsertMemory("deploy pipeline");
  const int64_t far = InsertMemory("deploy pipeline weather lunch music");
  const std::vector<Memory> found =
      Hybrid("deploy pipeline", {.RepoID = repo_, .Limit = 10, .MinSimilarity = 0.9});
  ASSERT_EQ(found.size(), 2U);  // The far one still comes in through the full-text lane.
  EXPECT_EQ(found[0].ID, close);
  EXPECT_EQ(found[1].ID, far);
  EXPECT_THAT(found[1].Scores.Lanes, Optional(ElementsAre("lexical")));
}

// The three texts are equal, so their fused scores barely differ and the weights decide. The liked
// row gets 1.3, the doubted one 0.7 halved to 0.35, and the old one has decayed through more than
// two hundred half-lives to almost nothing.
TEST_F(MemorySearchTest, HybridWeightsByFeedbackAndAge) {
  const int64_t doubted = InsertMemory("flaky test retry", {{"not_helpful_count", 4}, {"flag", "wrong"}});
  const int64_t old = InsertMemory("flaky test retry", {{"created_at", "2000-01-01T00:00:00Z"}});
  const int64_t liked = InsertMemory("flaky test retry", {{"helpful_count", 5}});
  const std::vector<Memory> found =
      Hybrid("flaky test retry", {.RepoID = repo_, .Limit = 10, .Feedback = true, .HalfLifeDays = 30});
  EXPECT_THAT(test::IDsOf(found), ElementsAre(liked, doubted, old));
}

TEST_F(MemorySearchTest, HybridAnswersFromTheLexicalLaneWhenTheServiceIsDown) {
  const int64_t id = InsertMemory("retry budget exhausted");
  service_.Fail(503);
  const std::vector<Memory> found = Hybrid("retry budget", {.RepoID = repo_, .Limit = 3});
  ASSERT_THAT(test::IDsOf(found), ElementsAre(id));
  EXPECT_EQ(found[0].Scores.VectorSimilarity, std::nullopt);
  // Only one lane contributes, so first place is worth a single 1 / 60.
  EXPECT_DOUBLE_EQ(*found[0].Scores.FusionScore, 1.0 / 60);
  const json::Object answer = report_.Response({}, 1);
  EXPECT_EQ(answer["retrieval_mode"], "lexical");
  EXPECT_EQ(answer["retrieval_status"], "partial");
  // With no query vector the vector lane never ran, which the report keeps apart from a lane that
  // ran and failed.
  EXPECT_EQ(report_.Vector, "not_requested");
  EXPECT_EQ(RecallCount(id), 1);
}

}  // namespace
}  // namespace qv::memory
