/*
 * Runs the lint against a test database: each fixture test inserts memories, lints the repository
 * and compares the findings, counts and stored report with the ids it kept. Rows that must not be
 * reported are inserted beside those that must, so the exact lists of findings check the
 * exclusions as well. Later tests change settings, flags or dismissals between two lints to see
 * what carries over. The two text helpers are tested without the fixture.
 */
#include "knowledge/upkeep/lint.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/testing.h"
#include "support/matchers.h"

namespace qv::upkeep {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LintTest : public test::MemoryFixture {
 protected:
  // Goes through LintRepo, so each call also stores the report and emits the completion event.
  LintReport Lint() { return Must(LintRepo(ctx_, db_.Pool(), log_.Logger(), repo_)); }

  // Keeps the report's order, so ElementsAre also pins the order in which the checks run.
  static std::vector<std::string> Kinds(const LintReport& report) {
    std::vector<std::string> kinds;
    for (const LintFinding& finding : report.Findings) kinds.push_back(finding.Kind);
    return kinds;
  }

  int64_t Fact(std::string_view subject, std::string_view predicate, std::string_view object,
               const json::Object& columns = {}) {
    json::Object row{
        {"memory_type", "fact"},
        {"metadata", json::Object{{"subject", subject}, {"predicate", predicate}, {"object", object}}}};
    // Merged after the defaults, so a test can add columns such as superseded_by or flag to the
    // fact.
    row.Merge(columns);
    return InsertMemory(std::string(subject) + " " + std::string(predicate) + " " + std::string(object), row);
  }
};

TEST_F(LintTest, AnEmptyRepositoryGetsAReportWithEveryCountAtZero) {
  // The repository does hold a row, but the lint's query leaves transcripts out, so no check sees
  // it.
  InsertMemory("a transcript", {{"memory_type", "transcript"}});
  const LintReport report = Lint();
  EXPECT_THAT(report.Findings, IsEmpty());
  EXPECT_EQ(report.Counts, (std::map<std::string, int64_t>{
                               {"duplicate", 0}, {"flagged", 0}, {"outdated_fact", 0}, {"stale", 0}}));
  EXPECT_FALSE(report.GeneratedAt.empty());
  EXPECT_EQ(Must(ReadLintReport(ctx_, db_.Pool(), repo_)).Findings.size(), 0U);
  // One lint, one event; reading the stored report back adds none.
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'memory_lint_completed'"), 1);
}

TEST_F(LintTest, GroupsIdenticalTextsOfOneKindAndPairsNearDuplicates) {
  const int64_t a = InsertMemory("Run  the Tests with make");
  // Differs from the first text in case and spacing only, which NormalizedHash evens out.
  const int64_t b = InsertMemory("run the tests with MAKE ");
  const int64_t c = InsertMemory("run the tests with make");
  InsertMemory("run the tests with make", {{"memory_type", "gotcha"}});  // Another kind: alone.
  // Same words in another order: the vectors are identical, the texts are not.
  const int64_t d = InsertMemory("deploys need the staging key first");
  // All six words are shared, so the overlap is 6 / 6 = 1 and the pair passes the wording test as
  // well.
  const int64_t e = InsertMemory("first the staging key deploys need");
  // Similar vectors but too few shared words.
  InsertMemory("alpha beta gamma delta",
               {{"embedding", json::Encode(test::WordVector("alpha beta gamma delta"))}});
  InsertMemory("no embedding at all here", {{"embedding", nullptr}});
  // Shares five of six words with the row above, an overlap of about 0.83, so only the missing
  // embeddings keep this pair out of the report.
  InsertMemory("no embedding at all here too", {{"embedding", nullptr}});

  const LintReport report = Lint();
  // Two findings also show that the pairs inside the group of three were not reported again by the
  // similarity check.
  ASSERT_EQ(report.Findings.size(), 2U);
  EXPECT_EQ(report.Findings[0].MemoryIDs, (std::vector<int64_t>{a, b, c}));
  // The quote is the text of the lowest id as stored, with its double space, not the normalised
  // form.
  EXPECT_EQ(report.Findings[0].Summary, "3 note memories with identical text: \"Run  the Tests with make\"");
  EXPECT_EQ(report.Findings[1].MemoryIDs, (std::vector<int64_t>{d, e}));
  EXPECT_EQ(report.Findings[1].Summary, "two note memories say nearly the same thing (cosine 1.00)");
  EXPECT_EQ(report.Counts.at("duplicate"), 2);
  EXPECT_EQ(report.Findings[0].Fingerprint.size(), 24U);
}

TEST_F(LintTest, FindsMemoriesThatRepeatAChangedFact) {
  const int64_t current = Fact("database", "runs on", "PostgreSQL 17");
  // Written with other case and spacing than the current fact, so the two meet only through the
  // canonical key.
  const int64_t old = Fact("Database", "runs  on", "PostgreSQL 15", {{"superseded_by", current}});
  Fact("cache", "is", "v1", {{"invalidated_at", "2025-01-01T00:00:00Z"}});  // Too short an object.
  Fact("cache", "is", "memcached");
  // Archived but neither superseded nor invalidated, so it does not count as a changed fact and
  // the rabbitmq memory below goes unreported.
  const int64_t archived = Fact("queue", "is", "rabbitmq", {{"archived_at", "2025-01-01T00:00:00Z"}});
  Fact("queue", "is", "pgqueuer");
  const int64_t repeating = InsertMemory("we test against postgresql 15 locally");
  InsertMemory("rabbitmq is configured in compose");
  (void)archived;

  const LintReport report = Lint();
  ASSERT_THAT(Kinds(report), ElementsAre("outdated_fact"));
  EXPECT_EQ(report.Findings[0].MemoryIDs, (std::vector<int64_t>{repeating}));
  // The replaced fact comes first, then the current one.
  EXPECT_EQ(report.Findings[0].FactIDs, (std::vector<int64_t>{old, current}));
  // Subject and predicate are shown as the old fact stores them, hence the capital letter and the
  // double space.
  EXPECT_EQ(report.Findings[0].Summary,
            "says \"PostgreSQL 15\" for Database runs  on; the current fact says \"PostgreSQL 17\"");
  EXPECT_EQ(report.Findings[0].Severity, "warning");
}

TEST_F(LintTest, ReportsFlagsAndStaleMemoriesOfLiveRowsOnly) {
  const int64_t wrong = InsertMemory("the port is 80", {{"flag", "wrong"}, {"flag_reason", "it is 8080"}});
  // Here "stale" is the value of the flag, which gives a "flagged" finding; it has nothing to do
  // with the "stale" kind, which depends on age and use.
  const int64_t fact = Fact("port", "is", "8080", {{"flag", "stale"}});
  InsertMemory("old flagged", {{"flag", "wrong"}, {"archived_at", "2025-01-01T00:00:00Z"}});
  const int64_t stale = InsertMemory("never used", {{"created_at", "2020-01-01T00:00:00Z"}});
  InsertMemory("recalled once", {{"created_at", "2020-01-01T00:00:00Z"}, {"recall_count", 1}});
  // A single recall or a single helpful vote is enough to keep an old memory from being stale.
  InsertMemory("helpful once", {{"created_at", "2020-01-01T00:00:00Z"}, {"helpful_count", 1}});

  LintReport report = Lint();
  // Flags and staleness are tested in one pass over the rows, so the findings follow the order of
  // insertion.
  ASSERT_THAT(Kinds(report), ElementsAre("flagged", "flagged", "stale"));
  EXPECT_EQ(report.Findings[0].MemoryIDs, (std::vector<int64_t>{wrong}));
  EXPECT_EQ(report.Findings[0].Severity, "high");
  EXPECT_EQ(report.Findings[0].Summary, "flagged wrong: it is 8080");
  EXPECT_EQ(report.Findings[1].FactIDs, (std::vector<int64_t>{fact}));
  EXPECT_THAT(report.Findings[1].MemoryIDs, IsEmpty());
  EXPECT_EQ(report.Findings[1].Summary, "flagged stale");
  EXPECT_EQ(report.Findings[2].MemoryIDs, (std::vector<int64_t>{stale}));
  // The number of days depends on the clock, so only the text around it is compared.
  EXPECT_THAT(report.Findings[2].Summary, ::testing::StartsWith("never recalled in "));
  EXPECT_THAT(report.Findings[2].Summary, ::testing::EndsWith(" days: \"never used\""));

  // Zero switches the staleness check off and leaves the flag check running.
  db_.SetSetting("memory_lint_stale_days", 0);
  EXPECT_THAT(Kinds(Lint()), ElementsAre("flagged", "flagged"));
}

TEST_F(LintTest, ADismissedFindingStaysAwayUntilItChanges) {
  const int64_t a = InsertMemory("same words");
  InsertMemory("same words");
  const std::string fingerprint = Lint().Findings.at(0).Fingerprint;

  EXPECT_FALSE(Must(DismissLintFinding(ctx_, db_.Pool(), repo_, "0123456789abcdef01234567")));
  EXPECT_TRUE(Must(DismissLintFinding(ctx_, db_.Pool(), repo_, fingerprint)));
  // The first dismissal moved the fingerprint out of the findings, so there is nothing left to
  // dismiss.
  EXPECT_FALSE(Must(DismissLintFinding(ctx_, db_.Pool(), repo_, fingerprint)));
  LintReport stored = Must(ReadLintReport(ctx_, db_.Pool(), repo_));
  EXPECT_THAT(stored.Findings, IsEmpty());
  EXPECT_EQ(stored.Counts.at("duplicate"), 0);

  stored = Lint();
  EXPECT_THAT(stored.Findings, IsEmpty());
  // The duplicate was found again, so its dismissal is carried into the new report.
  EXPECT_THAT(stored.Dismissed, ElementsAre(fingerprint));

  // The flag is part of the fingerprint, so this changes the duplicate finding and its dismissal
  // no longer applies. The flag also produces a finding of its own.
  db_.Exec("UPDATE repo_memories SET flag = 'stale' WHERE id = $1", a);
  stored = Lint();
  EXPECT_THAT(Kinds(stored), ElementsAre("duplicate", "flagged"));
  EXPECT_NE(stored.Findings[0].Fingerprint, fingerprint);
  // No finding has the old fingerprint any more, so the lint lets the dismissal go.
  EXPECT_THAT(stored.Dismissed, IsEmpty());
}

TEST_F(LintTest, PruningDropsTheFindingsThatNameAMemory) {
  const std::vector<int64_t> none;
  EXPECT_OK(PruneLintFindings(ctx_, db_.Pool(), repo_, none));
  EXPECT_EQ(db_.Count("repo_memory"), 0);  // No report: nothing written.

  const int64_t a = InsertMemory("twice said");
  InsertMemory("twice said");
  const int64_t flagged = InsertMemory("flagged alone", {{"flag", "stale"}});
  Lint();
  // Names one of the two duplicates; the finding that lists both must go as a whole.
  const std::vector<int64_t> ids{a};
  EXPECT_OK(PruneLintFindings(ctx_, db_.Pool(), repo_, ids));
  const LintReport report = Must(ReadLintReport(ctx_, db_.Pool(), repo_));
  ASSERT_THAT(Kinds(report), ElementsAre("flagged"));
  EXPECT_EQ(report.Findings[0].MemoryIDs, (std::vector<int64_t>{flagged}));
  EXPECT_EQ(report.Counts.at("duplicate"), 0);
}

TEST(LintWordsTest, SplitsAtWhatIsNeitherLetterNorDigit) {
  // The accented letter stays inside its word, the hyphen splits, and the repeated "x2" collapses
  // in the set.
  EXPECT_EQ(LintWords("café-au lait, x2  x2"), (std::set<std::string>{"café", "au", "lait", "x2"}));
  EXPECT_EQ(NormalizedHash(" A  b\n"), NormalizedHash("a b"));
}

}  // namespace
}  // namespace qv::upkeep
