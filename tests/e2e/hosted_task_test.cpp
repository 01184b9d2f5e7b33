#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "gitops/testing.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Script;
using ::testing::HasSubstr;

TEST(HostedTaskUnixTest, GoesFromTheQueueToAPullRequestAndLeavesNothingBehind) {
  test::GitHost host;
  test::Worker worker(
      {.WithWeb = true, .Settings = {{"GIT_USER_NAME", "Agent"}, {"GIT_USER_EMAIL", "agent@example.test"}}});
  json::Object columns = host.RepoColumns();
  columns.Set("test_cmd", "grep -q hello greeting.txt");
  const int64_t repo = worker.DB().InsertRepo(columns);
  worker.Agent()
      .Once({.Contains = "Retrieved context"}, Script().Write("greeting.txt", "helo").ClaudeSucceeds())
      .Always(Script().Write("greeting.txt", "hello").ClaudeSucceeds("Said hello."));

  const test::FiledTask task = worker.Submit({{"repo_id", repo}, {"title", "Greet"}, {"claude_mode", "max"}});
  worker.AwaitStatus(task, "test");
  const test::Database& db = worker.DB();
  ASSERT_TRUE(test::Eventually([&] { return db.Count("pgqueuer_log WHERE status = 'successful'") == 1; }));

  const test::GitHost::PullRequest pull = host.PullRequests().at(0);
  EXPECT_EQ(pull.Head, "agent/" + ToLower(task.Key));
  EXPECT_THAT(pull.Body, HasSubstr("Said hello."));
  EXPECT_EQ(host.Origin().Show(pull.Head, "greeting.txt"), "hello");
  EXPECT_THAT(db.All<std::string>("SELECT concat_ws(' ', status, pr_url) FROM task_runs ORDER BY id"),
              ::testing::ElementsAre("failed", "success " + pull.URL));
  EXPECT_EQ(db.Count("run_metrics"), 2);
  EXPECT_EQ(db.Count("repo_locks"), 0);
  EXPECT_FALSE(os::Exists(worker.Agent().Calls({.Contains = "Retrieved context"}).at(0).WorkDir));
}

TEST(HostedTaskUnixTest, IsDeliveredWhenItsMetricsCannotBeStored) {
  test::GitHost host;
  test::Worker worker(
      {.WithWeb = true, .Settings = {{"GIT_USER_NAME", "Agent"}, {"GIT_USER_EMAIL", "agent@example.test"}}});
  const int64_t repo = worker.DB().InsertRepo(host.RepoColumns());
  worker.DB().Exec("DROP TABLE run_evals, run_metrics");
  worker.Agent().Always(Script().Write("greeting.txt", "hello").ClaudeSucceeds());

  worker.AwaitStatus(worker.Submit({{"repo_id", repo}, {"title", "Greet"}, {"claude_mode", "max"}}), "test");
  ASSERT_TRUE(
      test::Eventually([&] { return worker.DB().Count("pgqueuer_log WHERE status = 'successful'") == 1; }));
  EXPECT_EQ(host.PullRequests().size(), 1u);
}

}  // namespace
}  // namespace qv
