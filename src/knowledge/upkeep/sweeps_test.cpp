/*
 * Runs merging, invalidating and the periodic sweep against a database and checks the rows they
 * leave behind. Memories are inserted with the counters, dates and kind that a case needs, and Row
 * reads the outcome back as JSON. Refused merges are checked by their error and by the absence of
 * archived rows. The sweep case also reads the lint report, since the sweep lints after it has
 * archived.
 */
#include "knowledge/upkeep/sweeps.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/provenance.h"
#include "knowledge/memory/testing.h"
#include "knowledge/upkeep/lint.h"
#include "support/matchers.h"

namespace qv::upkeep {
namespace {

using test::FailsWith;
using test::Must;

class SweepTest : public test::MemoryFixture {
 protected:
  // Gathers the state that the operations may change into one value, so that a whole row can be
  // compared at once. A missing metadata key comes out as JSON null, just like a column that is
  // NULL.
  json::Value Row(int64_t id) {
    return db_.Get<json::Value>(
        "SELECT jsonb_build_object('helpful', helpful_count, 'not_helpful', not_helpful_count, 'recall', "
        "recall_count, 'archived', archived_at IS NOT NULL, 'superseded_by', superseded_by, 'flag', flag, "
        "'merged_into', metadata->'merged_into', 'invalidated', invalidated_at IS NOT NULL) "
        "FROM repo_memories WHERE id = $1",
        id);
  }
  Result<int64_t> Merge(std::vector<int64_t> ids) { return MergeMemories(ctx_, db_.Pool(), repo_, ids); }
};

TEST_F(SweepTest, MergeKeepsTheMostHelpfulAndFoldsTheOthersIntoIt) {
  // Helpfulness is compared before recalls: a loses with 0 despite its 9 recalls, and c beats b,
  // equal at 2, by 3 recalls to 1. The kept row then sums all three: helpful 0+2+2=4, recall
  // 9+1+3=13, not helpful 1.
  const int64_t a = InsertMemory("a", {{"helpful_count", 0}, {"recall_count", 9}, {"not_helpful_count", 1}});
  const int64_t b = InsertMemory("b", {{"helpful_count", 2}, {"recall_count", 1}});
  const int64_t c = InsertMemory("c", {{"helpful_count", 2}, {"recall_count", 3}, {"flag", "stale"}});
  EXPECT_EQ(Must(Merge({a, b, c})), c);
  EXPECT_EQ(Row(c), json::Parse(R"({"helpful":4,"not_helpful":1,"recall":13,"archived":false,
      "superseded_by":null,"flag":"stale","merged_into":null,"invalidated":false})")
                        .value());
  for (const int64_t other : {a, b}) {
    const json::Value row = Row(other);
    EXPECT_EQ(row["archived"], true);
    EXPECT_EQ(row["superseded_by"], c);
    EXPECT_EQ(row["merged_into"], c);
    // The flag of the kept memory stays where it was and does not spread to the merged ones.
    EXPECT_EQ(row["flag"], json::Value());
  }
  // Merged away, they are no longer active.
  EXPECT_TRUE(Merge({a, c}).error().Is(kErrNotAllActive));
}

TEST_F(SweepTest, MergeRefusesWhatItCannotMergeAndChangesNothing) {
  const int64_t note = InsertMemory("n");
  const int64_t fact = InsertMemory("f", {{"memory_type", "fact"}});
  const int64_t elsewhere = KB(db_.InsertRepo()).RepoID;
  const int64_t foreign =
      db_.Insert("repo_memories", {{"repo_id", elsewhere}, {"content", "x"}, {"memory_type", "note"}});
  EXPECT_THAT(Merge({note}), FailsWith("invalid write: merge needs at least two memory ids"));
  EXPECT_THAT(Merge({note, fact}), FailsWith("invalid write: only memories of one kind can be merged"));
  EXPECT_TRUE(Merge({note, foreign}).error().Is(kErrNotAllActive));
  // Two ids satisfy the minimum even though they name the same row, so a repeated id must not
  // archive the memory into itself.
  EXPECT_EQ(Must(Merge({note, note})), note);  // One row, kept as it is.
  EXPECT_EQ(Row(note)["archived"], false);
  // Counts over every repository, so it covers the foreign memory too.
  EXPECT_EQ(db_.Count("repo_memories WHERE archived_at IS NOT NULL"), 0);
}

TEST_F(SweepTest, InvalidatesOnceAndOnlyInItsRepository) {
  // An archived memory can still be invalidated. The call for another repository must leave it
  // untouched, or the second call would not find it live; the third finds it already invalidated.
  const int64_t id = InsertMemory("x", {{"archived_at", "2025-01-01T00:00:00Z"}});
  EXPECT_FALSE(Must(InvalidateRepoMemory(ctx_, db_.Pool(), db_.InsertRepo(), id)));
  EXPECT_TRUE(Must(InvalidateRepoMemory(ctx_, db_.Pool(), repo_, id)));
  EXPECT_FALSE(Must(InvalidateRepoMemory(ctx_, db_.Pool(), repo_, id)));
}

TEST_F(SweepTest, TheSweepArchivesWhatNeverHelpedThenLints) {
  const std::string old = "2020-01-01T00:00:00Z";
  // With a limit of 180 days, three of the four old memories qualify: two were never recalled,
  // whatever their kind, and one has 5 recalls but reached 3 not helpful. A single helpful mark
  // keeps the fourth, and the new one is too young.
  const int64_t unused = InsertMemory("never recalled", {{"created_at", old}});
  const int64_t helpful = InsertMemory("helped once", {{"created_at", old}, {"helpful_count", 1}});
  const int64_t disliked = InsertMemory("recalled but disliked",
                                        {{"created_at", old}, {"recall_count", 5}, {"not_helpful_count", 3}});
  const int64_t transcript =
      InsertMemory("a transcript", {{"created_at", old}, {"memory_type", "transcript"}});
  const int64_t young = InsertMemory("new");

  EXPECT_EQ(MemorySweep(ctx_, db_.Pool()), 0);  // memory_archive_days is 0: off.
  db_.SetSetting("memory_archive_days", 180);
  EXPECT_EQ(MemorySweep(ctx_, db_.Pool()), 3);
  for (const int64_t id : {unused, disliked, transcript}) EXPECT_EQ(Row(id)["archived"], true) << id;
  for (const int64_t id : {helpful, young}) EXPECT_EQ(Row(id)["archived"], false) << id;
  // The lint that followed saw the archive: nothing stale remains.
  const LintReport report = Must(ReadLintReport(ctx_, db_.Pool(), repo_));
  EXPECT_EQ(report.Counts.at("stale"), 0);
  EXPECT_FALSE(report.GeneratedAt.empty());
}

}  // namespace
}  // namespace qv::upkeep
