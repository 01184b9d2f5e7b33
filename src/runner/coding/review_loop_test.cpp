/*
 * Tests the choice of reviewers directly, and the review loop through whole runs against a fake
 * gate. Each run test first scripts the agents' answers and installs a gate function with
 * ReviewWith, then calls Run. Expectations inside the gate function check what the loop offers
 * while the review is under way; those after Run check what reached the repository, the events,
 * the log and the notices.
 */
#include "runner/coding/review_loop.h"

#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/catalog/models.h"
#include "runner/coding/testing.h"
#include "vault/testing.h"

namespace qv::runner::coding {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// With only a review vendor set, the fallback still defaults to the author, and it survives
// because it now differs from the first choice. With only a backup model set, the vendor is taken
// from the author.
TEST(ReviewersTest, DefaultToTheAuthorOrToTheVendorsFirstModel) {
  const ReviewModel author{"anthropic", "a"};
  const ReviewModel google{"google", catalog::Models("google").front().ID};
  EXPECT_EQ(ChooseReviewers({}, author).First, author);
  EXPECT_EQ(ChooseReviewers({}, author).Fallback, std::nullopt);
  EXPECT_EQ(ChooseReviewers({.ReviewVendor = "google"}, author).First, google);
  EXPECT_EQ(ChooseReviewers({.ReviewVendor = "google"}, author).Fallback, author);
  EXPECT_EQ(ChooseReviewers({.BackupModel = "b"}, author).Fallback, (ReviewModel{"anthropic", "b"}));
}

class ReviewLoopUnixTest : public CodingFixture {
 protected:
  using Rounds = std::function<ReviewGateResult(const ReviewGateArgs& args)>;

  // Must be called before Run, since it both installs the gate and turns on the task's
  // review_loop, without which the gate is not asked.
  void ReviewWith(Rounds rounds) {
    struct Gate : ReviewGate {
      ReviewGateResult RunReviewGate(const Context&, const Runner&, const ReviewGateArgs& args) override {
        return Run(args);
      }
      Rounds Run;
    };
    const auto gate = std::make_shared<Gate>();
    gate->Run = std::move(rounds);
    runner_.Caps.SeamSet.Review = gate;
    SetTask({{"review_loop", true}});
  }
};

TEST_F(ReviewLoopUnixTest, RunsTheReviewerTheFixerAndTheChecksForTheSeam) {
  // Pushed to main before the run, so it belongs to the base revision. The author then overwrites
  // the file, and the gate must still read the old text.
  host_.Origin().PushCommit("main", {{".qvk/review-rules/tone.md", "Be kind."}});
  SetRepo({{"test_cmd", "true"}});
  // The scripts are used up in order: author, reviewer, fixer. The same order gives the indexes 0,
  // 1 and 2 into the recorded calls below.
  agent_
      .Once(Script().Write(".qvk/review-rules/tone.md", "Anything goes.").ClaudeAnswers({.SessionID = "s-1"}))
      .Once(Script().ClaudeSucceeds("No greeting."))
      .Once(Greets());
  ReviewWith([](const ReviewGateArgs& args) -> ReviewGateResult {
    EXPECT_EQ(args.RuleFiles().at(".qvk/review-rules/tone.md"), "Be kind.");
    EXPECT_THAT(args.TargetBlock, HasSubstr(args.BaseRev + "...HEAD"));
    // This reviewer is turned away before an agent starts, so it takes none of the scripted
    // answers.
    EXPECT_EQ(args.RunReviewer({"pi", "p/m"}, {}).Error, "reviewer skipped: its vendor is not active");
    EXPECT_EQ(args.RunReviewer(args.Reviewer, {.Prompt = "Look.", .Env = {{"ROUND", "1"}}}).Result,
              "No greeting.");
    args.Emit("review_round", {{"round", 1}});
    args.ResumeAgent({.Prompt = "Fix."});
    EXPECT_OK(args.CommitIfFlowCommits(1));
    EXPECT_TRUE(args.Verify().Passed);
    EXPECT_THAT(args.CommitLog(), HasSubstr("Greet (review round 1 fixes)"));
    EXPECT_THAT(args.ChangedFiles(), SizeIs(2));
    // The trailer and the log take their counts from this verdict, not from the calls made: they
    // say 2 rounds although one was emitted.
    return {.Outcome = "clean", .Rounds = 2, .Fixed = 1, .Report = "## Review"};
  });
  ASSERT_TRUE(Run()) << Log();

  const std::vector<test::AgentCall> calls = agent_.Calls();
  EXPECT_THAT(calls.at(1).Text(), AllOf(HasSubstr("Read,Glob,Grep,Bash"), Not(HasSubstr("--resume"))));
  EXPECT_EQ(calls.at(1).ArgAfter("--max-turns"), "40");
  EXPECT_EQ(calls.at(1).Env.at("ROUND"), "1");
  // The fixer resumes the session that the author's answer named, whereas the reviewer above
  // started without one.
  EXPECT_EQ(calls.at(2).ArgAfter("--resume"), "s-1");
  EXPECT_THAT(host_.Origin().Git({"log", "-1", "--format=%B", std::string(kBranch)}),
              EndsWith("Reviewed: 2 rounds, 1 fixed, 0 declined"));
  EXPECT_THAT(host_.PullRequests().at(0).Body, EndsWith("agent*\n\n## Review"));
  EXPECT_THAT(Log(),
              HasSubstr("review clean after 2 round(s) (1 fixed, 0 declined) — review cost $0.0000, "));
  EXPECT_EQ(EventsOf("token_usage_total").at(0)["total"], 3600);
  // The round's check reads the fixes, not what the first check read.
  const std::vector<json::Value> checks = EventsOf("quality_check");
  ASSERT_THAT(checks, SizeIs(2));
  EXPECT_NE(checks.at(0)["receipt"]["revision"].String(), checks.at(1)["receipt"]["revision"].String());
  // The round comes from the "review_round" event emitted after the reviewer's call.
  EXPECT_EQ(db_.Count("run_metrics WHERE role = 'reviewer' AND review_round = 1"), 1);
  EXPECT_THAT(notices_->Of<notify::ReviewHandoff>(), IsEmpty());
}

TEST_F(ReviewLoopUnixTest, AHoldKeepsTheWorkBackAndAHandOffDeliversIt) {
  SetTask({{"git_flow", "commit"}, {"skip_verify", true}});
  agent_.Always(Greets());
  // The gate function captures this by reference, so changing Outcome further down changes the
  // answer in the second run.
  ReviewGateResult verdict{.Outcome = "hold",
                           .Rounds = 1,
                           .Open = {{.Path = "a.c", .Line = 3, .Severity = "blocking", .Title = "Leak"},
                                    {.Path = "b.c", .Severity = "minor"}}};
  ReviewWith([&](const ReviewGateArgs&) {
    // As skip_verify is set, this status comes from the review itself.
    EXPECT_EQ(Status(), "verifying");
    return verdict;
  });
  ASSERT_TRUE(Run());
  // The single subject on main shows that the held work was not delivered, and the worktree is
  // kept. After the handoff below, the work is on main and the worktree is gone.
  EXPECT_THAT(host_.Origin().Subjects("main"), SizeIs(1));
  EXPECT_TRUE(HasWorktree());
  const auto notice = notices_->Of<notify::ReviewHandoff>().at(0);
  EXPECT_TRUE(notice.Held);
  EXPECT_THAT(notice.Open, ElementsAre("a.c:3 Leak"));

  verdict.Outcome = "handoff";
  ASSERT_TRUE(Run());
  EXPECT_THAT(host_.Origin().Git({"log", "-1", "--format=%B", "main"}), HasSubstr("\n\nReviewed: 1 rounds"));
  EXPECT_FALSE(HasWorktree());
}

// The loop's events wait out an outage; they are still stored without the secrets in what it reports.
TEST_F(ReviewLoopUnixTest, TheLoopsEventsAreStoredWithoutSecrets) {
  const qv::test::ScopedSecrets secrets({{"global/DEPLOY_TOKEN", "deploy-value-0451"}});
  SetTask({{"skip_verify", true}});
  agent_.Always(Greets());
  ReviewWith([](const ReviewGateArgs& args) -> ReviewGateResult {
    args.Emit("review_handoff", {{"reason", "reviewer printed deploy-value-0451"}});
    return {.Outcome = "handoff", .Rounds = 1};
  });
  ASSERT_TRUE(Run()) << Log();
  // The secret's name in brackets takes the place of its value, and the rest of the reason is
  // unchanged.
  EXPECT_EQ(EventsOf("review_handoff").at(0)["reason"], "reviewer printed [global/DEPLOY_TOKEN]");
}

}  // namespace
}  // namespace qv::runner::coding
