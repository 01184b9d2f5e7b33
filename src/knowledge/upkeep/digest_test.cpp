/*
 * Tests the digest against a database filled row by row: its full text, when the cache is served
 * or rebuilt, and what an empty build does to it. Ages are simulated by moving wake_digest_at into
 * the past instead of waiting. Cached reads the stored column directly, so a test can compare what
 * was returned with what was kept.
 */
#include "knowledge/upkeep/digest.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/testing.h"
#include "support/matchers.h"

namespace qv::upkeep {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DigestTest : public test::MemoryFixture {
 protected:
  void Tasks(std::string_view status, int count) {
    for (int i = 0; i < count; ++i) db_.InsertTask({{"repo_id", repo_}, {"status", status}});
  }
  // The extra columns are merged last, so a test can add a flag or an invalidation time to an
  // otherwise plain fact.
  int64_t Fact(std::string_view subject, std::string_view object, const json::Object& columns = {}) {
    json::Object row{
        {"memory_type", "fact"},
        {"metadata", json::Object{{"subject", subject}, {"predicate", "is"}, {"object", object}}}};
    row.Merge(columns);
    return InsertMemory(std::string(subject) + " is " + std::string(object), row);
  }
  std::optional<std::string> Cached() {
    // The inner SELECT is wrapped in an outer one so that a row always comes back; a missing
    // repo_memory row and a NULL digest both read as nullopt.
    return db_.Get<std::optional<std::string>>(
        "SELECT (SELECT wake_digest FROM repo_memory WHERE repo_id = $1)", repo_);
  }
};

TEST_F(DigestTest, SummarisesTasksTopicsFactsDecisionsAndWhatNoLongerHolds) {
  db_.Exec("UPDATE repos SET name = 'shop' WHERE id = $1", repo_);
  Tasks("done", 3);
  Tasks("failed", 1);
  Tasks("blocked", 1);
  // Queued tasks appear in the total of 7 but not in the rate, which is 3 of the 5 that are done,
  // failed or blocked.
  Tasks("queued", 2);
  InsertMemory("a", {{"topic", "auth"}});
  InsertMemory("b", {{"topic", "auth"}});
  InsertMemory("c", {{"topic", "billing"}});
  Fact("db", "postgres");
  // The flag keeps this fact out of the digest altogether, while the invalidated one below moves
  // to the last section.
  Fact("cache", "redis", {{"flag", "wrong"}});
  Fact("queue", "rabbitmq", {{"invalidated_at", "2025-01-01T00:00:00Z"}});
  InsertMemory(
      "pick pgvector",
      {{"memory_type", "decision"},
       {"metadata", json::Object{{"choice", " use pgvector "}, {"reasoning", "already installed"}}}});
  // Inserted last and so listed first among the decisions. It has no choice in its metadata, so
  // its content is shown as it is.
  InsertMemory("keep the monolith", {{"memory_type", "decision"}});

  const std::string digest = WakeUpDigest(ctx_, kb_, false);
  EXPECT_EQ(digest,
            "## Repo Memory Digest (wake-up)\n"
            "Repo: shop \u2014 7 tasks (3 done, 2 failed, 60% success).\n"
            "Active areas: auth, billing.\n"
            "\nKnown facts:\n"
            "- [active / unverified] db is postgres\n"
            "\nRecent decisions:\n"
            "- keep the monolith\n"
            "- chose use pgvector because already installed\n"
            "\nNo longer true (do not rely on):\n"
            "- queue is rabbitmq");
  EXPECT_EQ(Cached(), digest);
}

TEST_F(DigestTest, ServesAFreshCacheAndRebuildsAStaleOrForcedOne) {
  // The topic gives the digest something to say; without it the rebuilds below would come out
  // empty.
  InsertMemory("x", {{"topic", "auth"}});
  db_.Exec("UPDATE repos SET name = '' WHERE id = $1", repo_);  // Unnamed: labelled by its id.
  db_.Exec(
      "INSERT INTO repo_memory (repo_id, wake_digest, wake_digest_at) VALUES ($1, 'cached', NOW() - "
      "interval '11 hours')",
      repo_);
  EXPECT_EQ(WakeUpDigest(ctx_, kb_, false), "cached");
  // At 12 hours the age is no longer below the default lifetime, so the text is rebuilt; the 11
  // hours above were still fresh.
  db_.Exec("UPDATE repo_memory SET wake_digest_at = NOW() - interval '12 hours' WHERE repo_id = $1", repo_);
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, false),
              HasSubstr("Repo: repo " + std::to_string(repo_) + " \u2014 0 tasks"));
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, false), HasSubstr("n/a success"));
  // Changes the text but not its time, which the rebuild has just renewed. Only the forced flag
  // can therefore get past the cached text.
  db_.Exec("UPDATE repo_memory SET wake_digest = 'cached' WHERE repo_id = $1", repo_);
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, true), HasSubstr("Active areas: auth."));
}

TEST_F(DigestTest, AnEmptyBuildClearsTheCacheInsteadOfServingWhatIsGone) {
  // Finished tasks alone do not make a digest, so once the decision is archived the build is
  // empty.
  Tasks("done", 2);
  const int64_t decision = InsertMemory("ship on fridays", {{"memory_type", "decision"}});
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, true), HasSubstr("ship on fridays"));
  db_.Exec("UPDATE repo_memories SET archived_at = NOW() WHERE id = $1", decision);
  // Ages the cache past its lifetime; otherwise the next call would still serve the text with the
  // archived decision.
  db_.Exec("UPDATE repo_memory SET wake_digest_at = NOW() - interval '1 day' WHERE repo_id = $1", repo_);
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, false), IsEmpty());
  EXPECT_EQ(Cached(), std::nullopt);
  // The cleared row still exists, but its NULL text does not count as a cache, so this call builds
  // again.
  EXPECT_THAT(WakeUpDigest(ctx_, kb_, false), Not(HasSubstr("fridays")));
}

}  // namespace
}  // namespace qv::upkeep
