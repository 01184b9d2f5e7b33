#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::Contains;
using ::testing::HasSubstr;

class TaskApiUnixTest : public ::testing::Test {
 protected:
  static std::string Route(const FiledTask& task, std::string_view rest = {}) {
    return fmt::format("/internal/tasks/{}{}", task.Key, rest);
  }

  // The keys are random, since a cancel kills whatever process on this machine names one.
  FiledTask Submit(int number, int64_t repo) const {
    return worker_.Submit(
        {{"repo_id", repo}, {"task_key", fmt::format("{}-{}", stem_, number)}, {"title", "Say hi"}});
  }

  int64_t AddRepo(const test::GitRepo& repo, std::string_view name) const {
    return worker_.AddRepo(repo, {{"name", name}});
  }

  void AwaitEmptyQueue() const {
    ASSERT_TRUE(Eventually([&] { return worker_.DB().Count("pgqueuer WHERE status <> 'canceled'") == 0; }));
  }

  const std::string stem_ = "X" + std::to_string(crypto::RandomBelow(1'000'000'000'000));
  const test::GitRepo repo_ = test::GitRepo::Create();
  const test::GitRepo other_repo_ = test::GitRepo::Create();
  test::Worker worker_{{.WithWeb = true}};
  const test::ApiClient api_ = worker_.Api();
};

TEST_F(TaskApiUnixTest, ATaskIsListedShownContinuedAndCompacted) {
  test::ScriptedAgent& agent = worker_.Agent();
  const test::CallMatch run{.Contains = "--session-id"};
  agent.Always(Script().ClaudeSucceeds("The story so far."));
  agent.Once(run, Script().Write("a.txt", "hi").ClaudeSucceeds("Said hi."));
  const FiledTask task = Submit(1, AddRepo(repo_, "app"));
  worker_.AwaitStatus(task, "test");
  AwaitEmptyQueue();

  EXPECT_EQ(api_.Get("/internal/tasks?status=test").JSON()["tasks"][0]["task_key"], task.Key);
  const json::Value shown = api_.Get(Route(task)).JSON();
  EXPECT_EQ(shown["repo_name"], "app");
  EXPECT_EQ(shown["latest_run"]["turns"], 3);
  EXPECT_THAT(api_.Get(Route(task, "/log")).JSON()["lines"].Strings(), Contains(HasSubstr("Said hi.")));
  const std::string output = api_.Get(Route(task, "/runs")).JSON()["runs"][0]["output"].String();
  EXPECT_THAT(api_.Get(output).JSON()["text"].String(), HasSubstr("Said hi."));

  const test::CallMatch resumed{.Contains = "--resume"};
  agent.Once(resumed, Script().Write("b.txt", "again").ClaudeSucceeds());
  EXPECT_EQ(api_.Post(Route(task, "/continue")).Status, 200);
  EXPECT_EQ(worker_.StatusOf(task), "pending");
  worker_.Enqueue(task);
  worker_.AwaitStatus(task, "test");
  AwaitEmptyQueue();
  EXPECT_EQ(agent.Calls(resumed).at(0).ArgAfter("--resume"), agent.Calls(run).at(0).ArgAfter("--session-id"));

  const test::ApiResponse compacted =
      api_.Post(Route(task, "/compact"), R"({"instructions": "keep the names"})");
  EXPECT_EQ(compacted.JSON()["compacted"], true) << compacted.Body;
  EXPECT_EQ(agent.Calls({.Contains = "keep the names"}).size(), 1U);
  EXPECT_THAT(worker_.DB().Get<std::string>("SELECT compacted_context FROM tasks"),
              HasSubstr("The story so far."));
}

TEST_F(TaskApiUnixTest, CancellingTaskOneLeavesTaskTenAlone) {
  test::ScriptedAgent& agent = worker_.Agent();
  agent.Always(Script().ClaudeSucceeds());
  agent.Once({.Contains = stem_ + "-1 - "}, Script().Signal("one").Hang());
  agent.Once({.Contains = stem_ + "-10 - "},
             Script().Signal("ten").AwaitRelease("go").Write("a.txt", "hi").ClaudeSucceeds());
  agent.Always({.Program = "helper"}, Script().Hang());
  const FiledTask one = Submit(1, AddRepo(repo_, "app"));
  const FiledTask ten = Submit(10, AddRepo(other_repo_, "other"));
  const int64_t agent_one = agent.AwaitSignal("one");
  const int64_t agent_ten = agent.AwaitSignal("ten");
  const std::string helper = agent.Install("helper");
  const test::Daemon helper_one({.Argv = {helper, "--task=" + one.Key}});
  const test::Daemon helper_ten({.Argv = {helper, "--task=" + ten.Key}});
  agent.AwaitCalls(2, {.Program = "helper"});

  EXPECT_EQ(api_.Post(Route(one, "/cancel")).Status, 200);
  EXPECT_TRUE(Eventually([&] { return !proc::Alive(agent_one) && !helper_one.Running(); }));
  EXPECT_TRUE(proc::Alive(agent_ten));
  EXPECT_TRUE(helper_ten.Running());

  agent.Release("go");
  worker_.AwaitStatus(ten, "test");
  AwaitEmptyQueue();
  EXPECT_EQ(worker_.StatusOf(one), "cancelled");
  EXPECT_EQ(worker_.DB().Count("task_runs"), 2);
  EXPECT_EQ(worker_.DB().Count("task_runs WHERE finished_at IS NULL"), 0);
}

}  // namespace
}  // namespace qv
