#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Obstacle {
  std::string_view Name;
  bool Local = false;
  std::string_view FirstFlow;
  std::string_view SecondFlow;
  bool Depends = false;
  std::string_view Reason;  // "{}" is the first task's key.
};

void PrintTo(const Obstacle& obstacle, std::ostream* out) { *out << obstacle.Name; }

class WaitingUnixTest : public TaskFixture, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(WaitingUnixTest, ShowsItsReasonAndEndsWhenTheOtherTaskDoes) {
  const Obstacle& obstacle = GetParam();
  const int64_t repo = obstacle.Local ? AddLocalRepo() : AddHostedRepo();
  agent_.Once(kAttempt, Script().Write("first.txt", "1").Signal("first").AwaitRelease("go").ClaudeSucceeds())
      .Once(kAttempt, Greets());
  const FiledTask first = worker_.Submit({{"repo_id", repo}, {"git_flow", obstacle.FirstFlow}});
  agent_.AwaitSignal("first");
  json::Object fields{{"repo_id", repo}, {"git_flow", obstacle.SecondFlow}};
  if (obstacle.Depends) fields.Set("depends_on", json::Array{first.ID});
  const FiledTask second = worker_.Submit(fields);

  // The retry is put out of reach, so that nothing but the end of the first task can start the second.
  ASSERT_TRUE(Eventually([&] {
    return db_.Exec(R"(UPDATE pgqueuer SET execute_after = NOW() + INTERVAL '1 day'
                       WHERE status = 'queued' AND execute_after > NOW())") == 1;
  }));
  EXPECT_EQ(db_.Get<std::string>("SELECT suspended_reason FROM tasks WHERE id = $1", second.ID),
            fmt::format(fmt::runtime(obstacle.Reason), first.Key));
  EXPECT_THAT(EventTypes(second), Contains("task_deferred"));
  EXPECT_THAT(Runs(second), IsEmpty());

  agent_.Release("go");
  AwaitIdle();
  EXPECT_EQ(db_.Count("tasks WHERE status = 'test' AND suspended_reason IS NULL"), 2);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  if (obstacle.FirstFlow == "commit" && obstacle.SecondFlow == "commit") {
    EXPECT_THAT((obstacle.Local ? checkout_ : host_.Origin()).Subjects("main"), SizeIs(3));
  } else if (obstacle.Local) {
    EXPECT_THAT(checkout_.Tree(BranchOf(second)), ::testing::ElementsAre("README.md", "greeting.txt"));
  }
}

class WaitingBehindACancelUnixTest : public TaskFixture {};

// The cancel ends the run before the task reads "cancelled", and that end wakes the task that waits for the
// same folder while the first still reads "running". The second starts once the cancel has answered: its
// admission's retry would come 15 s later, the next poll 30 s.
TEST_F(WaitingBehindACancelUnixTest, TheNextTaskOfTheFolderStartsOnceTheCancelHasAnswered) {
  const int64_t repo = AddLocalRepo();
  agent_.Once(kAttempt, Script().Write("first.txt", "1").Signal("first").AwaitRelease("go").ClaudeSucceeds())
      .Once(kAttempt, Greets());
  const FiledTask first = worker_.Submit({{"repo_id", repo}});
  agent_.AwaitSignal("first");
  const FiledTask second = worker_.Submit({{"repo_id", repo}});
  ASSERT_TRUE(Eventually([&] {
    return db_.Count("tasks WHERE id = $1 AND suspended_reason IS NOT NULL", second.ID) == 1 &&
           db_.Count("pgqueuer WHERE status = 'queued' AND execute_after > NOW()") == 1;
  }));

  ASSERT_EQ(worker_.Api().Post(fmt::format("/internal/tasks/{}/cancel", first.Key)).Status, 200);
  EXPECT_TRUE(Eventually([&] { return worker_.StatusOf(second) != "queued"; }, 10s));
  agent_.Release("go");
  AwaitIdle();
  EXPECT_EQ(worker_.StatusOf(first), "cancelled");
  EXPECT_EQ(worker_.StatusOf(second), "test");
  EXPECT_EQ(checkout_.Show(BranchOf(second), "greeting.txt"), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    Each, WaitingUnixTest,
    ::testing::Values(
        Obstacle{"dependency", false, "branch", "branch", true, "waiting for dependencies: {} (running)"},
        Obstacle{"direct_commits", false, "commit", "commit", false,
                 "waiting: {} holds this repository exclusively"},
        Obstacle{"commit_behind_branch", false, "branch", "commit", false,
                 "waiting: 1 task(s) still running in this repository, and this task needs it exclusively"},
        Obstacle{"local_folder", true, "branch", "branch", false,
                 "waiting: {} holds this repository exclusively"}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
