/*
 * Drives the fact and relationship functions through the fixture's database and checks both what
 * they return and what they leave in repo_memories. Small helpers fill in the arguments the tests
 * share and write into the fixture's one repository. The fact listing helper leaves its retrieval
 * report in a member that every test body can read, so a test looks at the report before it lists
 * again. Refusals are compared by error, and row counts then show that nothing was written.
 */
#include "knowledge/memory/facts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/testing.h"
#include "support/matchers.h"

namespace qv::memory {
namespace {

using test::FailsAs;
using test::FailsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class FactsTest : public test::MemoryFixture {
 protected:
  // Must unwraps the result, so a failed write ends here and not in a later expectation. The
  // provenance is given resolved, as FactInput requires.
  int64_t RecordFact(std::string subject, std::string predicate, std::string object,
                     json::Object metadata = {}) {
    return test::Must(RecordFactWith(ctx_, &db_.Pool(), kb_.Embed, log_.Logger(), repo_,
                                     {.Subject = std::move(subject),
                                      .Predicate = std::move(predicate),
                                      .Object = std::move(object),
                                      .Metadata = std::move(metadata),
                                      .Provenance = {.Scope = "repo", .SourceKind = "observed"}}))
        .ID;
  }
  // Overwrites the scope of the input but leaves the other provenance fields as the caller set
  // them. The Result is returned still wrapped, so that tests can match refusals.
  Result<RecordResult> Relate(RelationshipInput input, std::vector<int64_t> allowed) {
    input.Provenance.Scope = "repo";
    return RecordRelationship(ctx_, &db_.Pool(), log_.Logger(), repo_, allowed, input);
  }
  // Passes false for history, so an invalidated fact does not show up here.
  std::vector<Fact> Facts(std::string_view subject, std::string_view predicate, int64_t limit = 10) {
    return QueryFacts(ctx_, &db_.Pool(), log_.Logger(), repo_, subject, predicate, false, limit, &report_);
  }

  report::Retrieval report_;
};

TEST_F(FactsTest, FactsOfOneSubjectCoexistNewestFirst) {
  // The metadata carries its own "subject" to collide with the fact's; the fact's own value must
  // win when the row is read back.
  const int64_t first =
      RecordFact("Billing API", "uses", "Postgres 16", {{"subject", "overridden"}, {"agent", "a"}});
  const int64_t second = RecordFact("Billing API", "uses", "Postgres 16");

  // Both filters are canonicalised before they are compared: "BILLING   api" becomes "billing api"
  // and "  uses " becomes "uses".
  const std::vector<Fact> facts = Facts("BILLING   api", "  uses ");
  ASSERT_THAT(facts, SizeIs(2));
  EXPECT_EQ(facts[0].ID, second);
  EXPECT_EQ(facts[1].ID, first);
  EXPECT_EQ(facts[1].Subject, "Billing API");
  EXPECT_EQ(facts[1].Metadata["agent"], "a");
  EXPECT_EQ(facts[1].Provenance.SourceKind, "observed");
  EXPECT_EQ(report_.Listing, "ok");
  EXPECT_TRUE(report_.Recent);
  EXPECT_FALSE(report_.Truncated);
  // Truncated means that the limit was reached: two facts under a limit of 10 leave it false, the
  // same two under a limit of 2 set it, though no third exists.
  EXPECT_THAT(Facts("", "", 2), SizeIs(2));
  EXPECT_TRUE(report_.Truncated);

  const json::Value written(facts[0]);
  EXPECT_TRUE(written["valid_until"].IsNull());
  EXPECT_EQ(written["single_valued"], false);
  EXPECT_EQ(written["valid_from"], facts[0].ValidFrom);
  EXPECT_EQ(db_.Get<std::string>("SELECT content FROM repo_memories WHERE id = $1", first),
            "Billing API uses Postgres 16");
}

TEST_F(FactsTest, AFactWrittenAsANoteReadsItsContentAsObject) {
  // Stored as plain text without subject, predicate or object, so reading it has to fall back to
  // the content.
  const int64_t id = Store("the cache is warmed at boot", "fact");
  const std::vector<Fact> facts =
      SearchFacts(ctx_, &db_.Pool(), kb_.Embed.get(), log_.Logger(), repo_, "cache warmed", 5, nullptr);
  ASSERT_THAT(facts, SizeIs(1));
  EXPECT_EQ(facts[0].ID, id);
  EXPECT_EQ(facts[0].Subject, "");
  EXPECT_EQ(facts[0].Object, "the cache is warmed at boot");
}

TEST_F(FactsTest, RelationshipsAreCheckedBeforeAnythingIsStored) {
  const int64_t other = db_.InsertRepo();
  const int64_t outside = db_.InsertRepo();
  // Kinds are matched with their case, so the capital D is enough for a refusal.
  EXPECT_THAT(Relate({.Kind = "Dependency", .Predicate = "depends_on", .ObjectKey = "x"}, {repo_}),
              FailsWith("invalid write: invalid relationship kind"));
  EXPECT_THAT(
      Relate({.Kind = "dependency", .Predicate = "depends_on", .RelatedRepoID = outside}, {repo_, other}),
      FailsAs(kErrRelatedRepoScope));
  EXPECT_THAT(Relate({.Kind = "dependency", .Predicate = "depends_on", .ObjectKey = "  "}, {repo_}),
              FailsWith("invalid write: predicate and object are required"));
  // The same input as the previous check, now with an empty reach, fails on scope instead: the
  // reach is tested before the blank object key.
  EXPECT_THAT(Relate({.Kind = "dependency", .Predicate = "depends_on", .ObjectKey = "  "}, {}),
              FailsAs(kErrRelatedRepoScope));
  EXPECT_EQ(db_.Count("repo_memories"), 0);

  const RecordResult recorded = test::Must(Relate({.Kind = "dependency",
                                                   .Predicate = "depends_on",
                                                   .RelatedRepoID = other,
                                                   .Metadata = {{"single_valued", true}}},
                                                  {repo_, other}));
  // A "single_valued" key in the metadata does not change the cardinality of the write, yet it is
  // read back as SingleValued below.
  EXPECT_EQ(recorded.Cardinality, "multi");
  EXPECT_EQ(recorded.Provenance.Verification, "unverified");
  EXPECT_EQ(db_.Get<std::string>("SELECT content FROM repo_memories WHERE id = $1", recorded.ID),
            fmt::format("dependency depends_on repo {}", other));
  // RecordRelationship takes no embedder, so its row has no vector.
  EXPECT_EQ(db_.Count("repo_memories WHERE embedding IS NULL"), 1);

  const std::vector<Relationship> found =
      QueryRelationships(ctx_, &db_.Pool(), log_.Logger(), repo_, {.RelatedRepoID = other}, nullptr);
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].RelatedRepoID, other);
  // The key is present but empty, not absent: an empty optional would not equal "".
  EXPECT_EQ(found[0].ObjectKey, "");
  EXPECT_TRUE(found[0].SingleValued);
  EXPECT_EQ(found[0].RepoID, repo_);
  // Unlike a fact's predicate, this one is compared as written, so another case finds nothing.
  EXPECT_THAT(
      QueryRelationships(ctx_, &db_.Pool(), log_.Logger(), repo_, {.Predicate = "DEPENDS_ON"}, nullptr),
      IsEmpty());
}

TEST_F(FactsTest, InvalidationHidesARowOnceAndOnlyOfItsKind) {
  const int64_t fact = RecordFact("a", "b", "c");
  // The wrong kind must also leave the row live, or the InvalidateFact that follows could not
  // report Done.
  EXPECT_FALSE(test::Must(InvalidateRelationship(ctx_, db_.Pool(), fact)).Done);
  const Invalidated first = test::Must(InvalidateFact(ctx_, db_.Pool(), fact));
  EXPECT_TRUE(first.Done);
  EXPECT_EQ(first.RepoID, repo_);
  EXPECT_FALSE(test::Must(InvalidateFact(ctx_, db_.Pool(), fact)).Done);
  EXPECT_THAT(Facts("a", "b"), IsEmpty());
  // Invalidation keeps the row, and asking for history still finds it.
  EXPECT_THAT(QueryFacts(ctx_, &db_.Pool(), log_.Logger(), repo_, "a", "b", true, 10, nullptr), SizeIs(1));
}

TEST(CanonicalPredicateTest, CollapsesBlanksAndCase) {
  EXPECT_EQ(CanonicalPredicate("  Depends \t ON  "), "depends on");
  EXPECT_EQ(CanonicalPredicate("   "), "");
}

}  // namespace
}  // namespace qv::memory
