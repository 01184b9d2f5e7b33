#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FollowUpUnixTest : public TaskFixture {
 protected:
  // Continues a task whose run wrote "hello" to greeting.txt and whose continuation adds ", world", and
  // checks that both runs delivered the one pull request, whose branch holds the whole greeting.
  void ContinueTheGreeting(const FiledTask& task) {
    ASSERT_EQ(worker_.Api().Post(fmt::format("/internal/tasks/{}/continue", task.Key)).Status, 200);
    worker_.Enqueue(task);
    AwaitIdle();

    const std::string delivered = "success " + host_.PullRequests().at(0).URL;
    EXPECT_THAT(Runs(task), ElementsAre(delivered, delivered));
    EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello, world");
  }
};

TEST_F(FollowUpUnixTest, AContinuationAddsToItsPullRequestInTheSameSession) {
  agent_.Once(kAttempt, Greets()).Once(kAttempt, Script().Append("greeting.txt", ", world").ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}});
  ASSERT_NO_FATAL_FAILURE(ContinueTheGreeting(task));
  const std::vector<AgentCall> calls = agent_.Calls(kAttempt);
  ASSERT_TRUE(calls.at(1).HasArg("--resume"));
  EXPECT_EQ(calls[1].ArgAfter("--resume"), calls[0].ArgAfter("--session-id"));
  EXPECT_EQ(db_.Count("tasks WHERE status = 'test' AND NOT is_continuation"), 1);
}

// A task keyed as its repository is named, in another case: the worktree of its first run is the one that
// its success removes and its continuation makes again.
TEST_F(FollowUpUnixTest, ATaskKeyedAsItsRepositoryIsContinuedInItsOwnWorktree) {
  agent_.Once(kAttempt, Greets()).Once(kAttempt, Script().Append("greeting.txt", ", world").ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo({{"name", "docs"}})}, {"task_key", "DOCS"}});
  ContinueTheGreeting(task);
}

TEST_F(FollowUpUnixTest, AnOverflowIsCompactedAndTheAttemptStartsAfreshFromTheSummary) {
  agent_.Always({.Contains = "## Prior attempts"}, Script().ClaudeSucceeds("Next step: greet."))
      .Once(kAttempt, Script().ClaudeFails("Prompt is too long"))
      .Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo({{"max_retries", 1}})}});

  EXPECT_THAT(Runs(task), ElementsAre(StartsWith("failed"), StartsWith("success")));
  EXPECT_THAT(EventTypes(task), Contains("context_compacted"));
  EXPECT_THAT(agent_.Calls(FreshAttemptOf(task)).at(1).Text(), HasSubstr("Next step: greet."));
}

TEST_F(FollowUpUnixTest, APostActionQueuesItsTaskOnlyAfterTheOutcomeThatItNames) {
  struct Case {
    bool Succeeds;
    std::string_view Trigger;
    std::string_view Next;
  };
  const int64_t repo = AddHostedRepo({{"max_retries", 1}});
  for (const Case& c : {Case{true, "on_success", "test"},
                        {true, "on_failure", "pending"},
                        {false, "on_success", "pending"},
                        {false, "on_failure", "test"}}) {
    const FiledTask next = worker_.FileTask({{"task_type", "research"}});
    const json::Object action{{"type", "task"}, {"id", next.ID}, {"trigger", c.Trigger}};
    const FiledTask task = worker_.FileTask({{"repo_id", repo}, {"post_success_action", action}});
    agent_.Once(FreshAttemptOf(task), c.Succeeds ? Greets() : Script().ClaudeFails("boom"));
    worker_.Enqueue(task);
    AwaitIdle();
    EXPECT_EQ(worker_.StatusOf(task), c.Succeeds ? "test" : "failed");
    EXPECT_EQ(worker_.StatusOf(next), c.Next) << c.Succeeds << " " << c.Trigger;
  }
}

TEST_F(FollowUpUnixTest, AScheduleRecordsTheFinishedRunOfItsCodingTask) {
  agent_.Always(kAttempt, Greets());
  const FiledTask task = worker_.FileTask({{"repo_id", AddHostedRepo()}, {"git_flow", "commit"}});
  const ApiClient api = worker_.Api();
  const json::Object schedule{{"name", "Nightly"}, {"cron_expr", "every 6h"}, {"task_id", task.ID}};
  ASSERT_EQ(api.Post("/internal/schedules", json::Encode(schedule)).Status, 200);
  ASSERT_EQ(api.Post("/internal/schedules/1/run").Status, 200);
  ASSERT_TRUE(Eventually([&] { return db_.Count("schedule_runs WHERE finished_at IS NOT NULL") == 1; }));

  const json::Value run = api.Get("/internal/schedules/1/runs").JSON()["runs"][0];
  EXPECT_EQ(run["task_id"].Int(), task.ID);
  EXPECT_EQ(run["status"], "success");
  EXPECT_EQ(host_.Origin().Show("main", "greeting.txt"), "hello");
}

}  // namespace
}  // namespace qv::test
