/*
 * Pins down when two findings count as one problem, and what a round does with the findings it is
 * given. The tests build up from the pairwise Similar check to Dedup and SuppressDeclined, then to
 * the ledger that RecordFixed grows, and end with Decide, which reads that ledger along with the
 * round number, budget and stop reasons. The ledger is passed in and returned by value, so a test
 * has to carry the result of one call into the next.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gates/review/review.h"
#include "gates/review/testing.h"

namespace qv::review {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaults put findings in the same file on the same line, so a test that passes just titles
// compares wording alone. An end of 0 stands for a finding without a line range.
Finding F(std::string title, std::string severity = "blocking", std::string path = "src/a.py",
          int64_t line = 10, int64_t end = 0) {
  return Finding{.Path = std::move(path),
                 .Line = line,
                 .LineEnd = end,
                 .Severity = std::move(severity),
                 .Title = std::move(title)};
}

TEST(ReviewSimilarityTest, SameFileNearbyLinesAndSharedWords) {
  struct Case {
    Finding A;
    Finding B;
    bool Want;
  };
  const std::string t = "Unchecked error from Close";
  for (const Case& c : std::vector<Case>{
           {F(t, "minor", "./src/A.py"), F(t, "minor", "src/a.py"), true},
           {F(t, "minor", "/src/a.py"), F(t, "minor", "src/a.py"), false},
           {F(t, "minor", "src\\a.py"), F(t), true},
           {F(t, "minor", "src/a.py", 10), F(t, "minor", "src/a.py", 20), true},
           {F(t, "minor", "src/a.py", 10), F(t, "minor", "src/a.py", 21), false},
           {F(t, "minor", "src/a.py", 10, 25), F(t, "minor", "src/a.py", 21), true},
           {F(t), F("unchecked error in close call"), true},
           {F("SQL injection in query"), F("Possible SQL injection"), false},
           {F("Do it"), F("do  it"), true},
           {F("Do it"), F("Do so"), false},
           {F("Fix it"), F("fix"), true},
           {F("Fix it"), F("it"), false},
       }) {
    EXPECT_EQ(Similar(c.A, c.B), c.Want) << c.A.Path << ":" << c.A.Line << " " << c.A.Title << " / "
                                         << c.B.Path << ":" << c.B.Line << " " << c.B.Title;
    // Swapping the arguments catches a comparison that measures the shared words against one title
    // only.
    EXPECT_EQ(Similar(c.B, c.A), c.Want) << "symmetric";
  }
}

TEST(ReviewSimilarityTest, DedupPrefersTheBlockingOneInItsPlace) {
  // The third finding is blocking, so it takes over the slot of the minor first one, ahead of
  // "Other thing". The fourth is blocking too, but the slot already holds a blocking finding and
  // the earlier one stays.
  Filtered out = Dedup({F("Leak of handle", "minor"), F("Other thing", "minor", "b.py"),
                        F("Leak of the handle", "blocking"), F("handle leak of", "blocking")});
  EXPECT_THAT(Titles(out.Kept), ElementsAre("Leak of the handle", "Other thing"));
  ASSERT_EQ(out.Dropped.size(), 2u);
  EXPECT_EQ(out.Dropped[0].Finding.Title, "Leak of handle");
  EXPECT_EQ(out.Dropped[1].Finding.Title, "handle leak of");
  EXPECT_EQ(out.Dropped[0].Reason, "duplicate");
}

TEST(ReviewSimilarityTest, SuppressesDeclinedEvenUnderAnotherFingerprint) {
  Filtered out =
      SuppressDeclined({F("Unchecked error from Close", "minor", "src/a.py", 14), F("Something new")},
                       {F("unchecked error in close call", "blocking", "src/a.py", 10)});
  EXPECT_THAT(Titles(out.Kept), ElementsAre("Something new"));
  ASSERT_EQ(out.Dropped.size(), 1u);
  EXPECT_EQ(out.Dropped[0].Reason, "already_declined");
}

TEST(ReviewSimilarityTest, ALedgerCountsRepeatsAndStopsOnTheThird) {
  std::vector<FixedEntry> ledger;
  for (int i = 0; i < 3; ++i) ledger = RecordFixed(ledger, F("Leak of handle", "blocking", "a.py", 10 + i));
  ledger = RecordFixed(ledger, F("Different problem"));
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].Count, 3);
  EXPECT_EQ(ledger[0].Finding.Line, 12);
  EXPECT_EQ(ledger[1].Count, 1);

  // Round 2 of 5 is far from the limit, so the ledger entry with its count of 3 is what stops the
  // loop. The reasons set below pile up on the same input, which shows the precedence: a stop
  // reason beats the budget, and the budget beats a repeat.
  RoundInput input{
      .Round = 2, .MaxRounds = 5, .Findings = {F("leak of handle", "blocking", "a.py")}, .Fixed = ledger};
  EXPECT_EQ(Decide(input).Reason, "repeat_finding");
  input.BudgetReason = "cost";
  EXPECT_EQ(Decide(input).Reason, "budget");
  input.StopReason = "fixer_error";
  RoundDecision stopped = Decide(input);
  EXPECT_EQ(stopped.Action, "stop");
  EXPECT_EQ(stopped.Reason, "fixer_error");
  EXPECT_THAT(Titles(stopped.ToFix), ElementsAre("leak of handle"));
}

TEST(ReviewSimilarityTest, DecidesEachRound) {
  struct Case {
    int64_t Round;
    int64_t MaxRounds;
    std::vector<Finding> Findings;
    std::string Budget;
    std::string Stop;
    std::string Action;
    std::string Reason;
    size_t ToFix;
    size_t Dropped;
  };
  const std::vector<Finding> minor{F("a", "minor"), F("b", "minor", "b.py")};
  // Minor findings are still fixed in round 2 and set aside in round 3, where a list of nothing
  // else ends clean. With no findings, a budget reason still gives "clean" while a stop reason
  // gives "stop". In the last row both the budget and the round limit apply, and the budget is the
  // one reported.
  for (const Case& c : std::vector<Case>{
           {3, 5, minor, "", "", "clean", "", 0, 2},
           {2, 5, minor, "", "", "fix", "", 2, 0},
           {3, 5, {F("a", "minor"), F("b", "blocking", "b.py")}, "", "", "fix", "", 1, 1},
           {1, 1, {F("a")}, "", "", "stop", "max_rounds", 1, 0},
           {1, 3, {}, "", "reviewer_error", "stop", "reviewer_error", 0, 0},
           {1, 3, {}, "over", "", "clean", "", 0, 0},
           {1, 1, {F("a")}, "over", "", "stop", "budget", 1, 0},
       }) {
    RoundDecision got = Decide({.Round = c.Round,
                                .MaxRounds = c.MaxRounds,
                                .Findings = c.Findings,
                                .Fixed = {},
                                .BudgetReason = c.Budget,
                                .StopReason = c.Stop});
    EXPECT_EQ(got.Action, c.Action) << "round " << c.Round;
    EXPECT_EQ(got.Reason, c.Reason) << "round " << c.Round;
    EXPECT_EQ(got.ToFix.size(), c.ToFix) << "round " << c.Round;
    EXPECT_EQ(got.Dropped.size(), c.Dropped) << "round " << c.Round;
  }
  EXPECT_THAT(Decide({}).ToFix, IsEmpty());
}

}  // namespace
}  // namespace qv::review
