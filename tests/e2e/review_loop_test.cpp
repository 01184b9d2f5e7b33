#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/task_fixture.h"
#include "support/cluster.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

const CallMatch kReviewer{.Contains = "You are the REVIEWER"};
const CallMatch kFixer{.Contains = "findings on your changes"};

constexpr std::string_view kBlocking =
    R"({"findings":[{"id":"f1","path":"greeting.txt","line":1,"severity":"blocking","title":"The greeting lacks a full stop","body":"Sentences end with one.","evidence":"hello","confidence":95}]})";

// `before`, and then the findings.
Script Reviews(std::string_view findings, Script before = {}) {
  return before.Write("${env:REVIEW_FINDINGS_FILE}", findings).ClaudeSucceeds("Reviewed.");
}

Script FixesTheFullStop() {
  return Script()
      .Write("greeting.txt", "hello.")
      .Write("${env:REVIEW_VERDICTS_FILE}",
             R"({"verdicts":[{"finding_id":"f1","action":"fixed","reply":"added it"}]})")
      .ClaudeSucceeds("Fixed.");
}

class ReviewLoopUnixTest : public TaskFixture {
 protected:
  using TaskFixture::TaskFixture;

  json::Value Review(const FiledTask& task) const {
    return worker_.Api().Get(fmt::format("/internal/tasks/{}/review", task.Key)).JSON();
  }

  std::vector<std::string> ReviewEvents(const FiledTask& task) const {
    std::vector<std::string> review;
    for (const std::string& type : EventTypes(task)) {
      if (type.starts_with("review_")) review.push_back(type);
    }
    return review;
  }
};

TEST_F(ReviewLoopUnixTest, AFixedFindingEndsCleanAndTheDeliveredCommitSaysSo) {
  agent_.Once(kAttempt, Greets());
  agent_.Once(kReviewer, Reviews(kBlocking));
  agent_.Once(kFixer, FixesTheFullStop());
  agent_.Once(kReviewer, Reviews(R"({"findings":[]})"));
  const FiledTask task = RunTask(
      {{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"review_loop", true}, {"review_max_rounds", 2}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  EXPECT_THAT(ReviewEvents(task), ElementsAre("review_started", "review_round", "review_fix_applied",
                                              "review_round", "review_clean"));
  EXPECT_EQ(
      db_.Get<std::string>("SELECT action || ' ' || reply FROM review_findings WHERE task_id = $1", task.ID),
      "fixed added it");
  const json::Value review = Review(task);
  EXPECT_EQ(review["outcome"], "clean");
  EXPECT_THAT(review["rounds"].Items(), SizeIs(2));
  EXPECT_EQ(review["rounds"][0]["findings"][0]["action"], "fixed");
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello.");
  EXPECT_THAT(host_.Origin().Git({"log", "-1", "--format=%B", BranchOf(task)}),
              HasSubstr("Reviewed: 2 rounds, 1 fixed, 0 declined"));
  EXPECT_THAT(TaskLog(task), HasSubstr("[review] round 1 fixes: 1 fixed, 0 declined"));
}

TEST_F(ReviewLoopUnixTest, AnOpenBlockingFindingOnACommitFlowHoldsTheWorkBack) {
  RefuseBadMarkdown();  // The reason "max_rounds" holds one.
  const std::string start = host_.Origin().Rev("main");
  agent_.Once(kAttempt, Greets());
  agent_.Once(kReviewer, Reviews(kBlocking));
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()},
                                  {"title", "Greet"},
                                  {"git_flow", "commit"},
                                  {"review_loop", true},
                                  {"review_max_rounds", 1}});

  EXPECT_EQ(host_.Origin().Rev("main"), start) << TaskLog(task);
  EXPECT_THAT(ReviewEvents(task), ElementsAre("review_started", "review_round", "review_handoff"));
  EXPECT_EQ(
      db_.Count("review_findings WHERE task_id = $1 AND action IS NULL AND severity = 'blocking'", task.ID),
      1);
  const json::Value review = Review(task);
  EXPECT_EQ(review["outcome"], "hold");
  EXPECT_EQ(review["reason"], "max_rounds");
  EXPECT_EQ(review["open"][0]["title"], "The greeting lacks a full stop");
  EXPECT_TRUE(Eventually([&] {
    return ::testing::Value(
        AcceptedTexts(), Contains(AllOf(HasSubstr(task.Key + " review stopped after 1 round(s) (max_rounds)"),
                                        HasSubstr("Not pushed"))));
  })) << Join(bot_.Texts(), "\n---\n");
}

TEST_F(ReviewLoopUnixTest, AFailingReviewerHandsTheWorkOverAndItIsDelivered) {
  agent_.Once(kAttempt, Greets());
  agent_.Once(kReviewer, Script().ClaudeFails("the reviewer broke"));
  agent_.Once(kReviewer, Script().ClaudeFails("the reviewer broke again"));
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"review_loop", true}});

  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello") << TaskLog(task);
  const json::Value review = Review(task);
  EXPECT_EQ(review["outcome"], "handoff");
  EXPECT_EQ(review["reason"], "reviewer_error");
  EXPECT_EQ(db_.Count("review_findings WHERE task_id = $1", task.ID), 0);
  EXPECT_THAT(bot_.Texts(), Contains(HasSubstr("Changes delivered; needs your look.")));
}

// A database server of the test's own, up before the worker that uses it.
struct OwnServer {
  OwnServer() { OpenDatabase(/*own_server=*/true, server, db); }
  std::optional<Cluster> server;
  std::optional<Database> db;
};

class ReviewLoopOutageUnixTest : public OwnServer, public ReviewLoopUnixTest {
 protected:
  ReviewLoopOutageUnixTest() : ReviewLoopUnixTest({}, {.Shared = &*db}) {}
};

// The database stops for 20 s of real time while the reviewer works, and the loop's round, the fix and the
// next review all happen meanwhile.
TEST_F(ReviewLoopOutageUnixTest, ALoopThatLosesTheDatabaseKeepsEveryRoundAndDeliversItsWorkOnce) {
  agent_.Once(kAttempt, Greets());
  agent_.Once(kReviewer, Reviews(kBlocking, Script().Signal("reviewing").AwaitRelease("go")));
  agent_.Once(kFixer, FixesTheFullStop());
  agent_.Once(kReviewer, Reviews(R"({"findings":[]})"));
  const FiledTask task = worker_.Submit(
      {{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"review_loop", true}, {"review_max_rounds", 2}});
  agent_.AwaitSignal("reviewing");
  server->Stop();
  agent_.Release("go");
  std::this_thread::sleep_for(std::chrono::seconds(20));
  server->Start();
  worker_.AwaitStatus(task, "test");
  AwaitIdle();

  EXPECT_THAT(ReviewEvents(task), ElementsAre("review_started", "review_round", "review_fix_applied",
                                              "review_round", "review_clean"))
      << TaskLog(task);
  EXPECT_EQ(
      db_.Get<std::string>("SELECT action || ' ' || reply FROM review_findings WHERE task_id = $1", task.ID),
      "fixed added it");
  EXPECT_EQ(Review(task)["outcome"], "clean");
  ASSERT_EQ(host_.PullRequests().size(), 1U);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello.");
  EXPECT_EQ(db_.Count("task_runs WHERE task_id = $1", task.ID), 1);
}

}  // namespace
}  // namespace qv::test
