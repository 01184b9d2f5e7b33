#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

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

TEST_F(TaskApiUnixTest, ACancelEndsTheTasksOwnProcessesAndNothingThatMerelyNamesIt) {
  test::ScriptedAgent& agent = worker_.Agent();
  agent.Always(Script().ClaudeSucceeds());
  agent.Once({.Contains = stem_ + "-1 - "},
             Script().Spawn(Script().Signal("one's child").Hang()).Signal("one").Hang());
  agent.Once({.Contains = stem_ + "-10 - "},
             Script().Signal("ten").AwaitRelease("go").Write("a.txt", "hi").ClaudeSucceeds());
  agent.Always({.Program = "helper"}, Script().Hang());
  const FiledTask one = Submit(1, AddRepo(repo_, "app"));
  const FiledTask ten = Submit(10, AddRepo(other_repo_, "other"));
  const int64_t agent_one = agent.AwaitSignal("one");
  const int64_t child_one = agent.AwaitSignal("one's child");
  const int64_t agent_ten = agent.AwaitSignal("ten");
  // The operator's own programs, which name the task on their command lines.
  const std::string helper = agent.Install("helper");
  const test::Daemon tail_one({.Argv = {helper, "-F", "logs/" + one.Key + ".log", one.Key}});
  agent.AwaitCalls(1, {.Program = "helper"});

  // The client's command line names the task too, and it must get its answer.
  const std::string token_header = fmt::format("X-Internal-Token: {}", test::Worker::kToken);
  const proc::Output cancel =
      test::Must(proc::Run(Context::Background(), {"curl", "-q", "-sS", "--noproxy", "*", "-X", "POST", "-H",
                                                   token_header, api_.URL(Route(one, "/cancel"))}));
  EXPECT_EQ(cancel.ExitCode, 0) << cancel.Stderr;
  EXPECT_THAT(cancel.Stdout, HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(Eventually([&] { return !proc::Alive(agent_one) && !proc::Alive(child_one); }));
  EXPECT_TRUE(tail_one.Running());
  EXPECT_TRUE(proc::Alive(agent_ten));

  agent.Release("go");
  worker_.AwaitStatus(ten, "test");
  AwaitEmptyQueue();
  EXPECT_EQ(worker_.StatusOf(one), "cancelled");
  EXPECT_EQ(worker_.DB().Count("task_runs"), 2);
  EXPECT_EQ(worker_.DB().Count("task_runs WHERE finished_at IS NULL"), 0);
}

TEST_F(TaskApiUnixTest, AKilledWorkersAgentDiesWithItAndTheReclaimedRunWorksAlone) {
  test::ScriptedAgent& agent = worker_.Agent();
  const test::CallMatch run{.Contains = "--session-id"};
  agent.Always(Script().ClaudeSucceeds());
  agent.Once(run, Script().Spawn(Script().Signal("left behind").Hang()).Signal("first").Hang());
  agent.Always(run, Script().Write("a.txt", "hi").ClaudeSucceeds());
  const FiledTask task = Submit(1, AddRepo(repo_, "app"));
  const int64_t first = agent.AwaitSignal("first");
  const int64_t left_behind = agent.AwaitSignal("left behind");

  worker_.Kill();
  // What the agent started lives in a session of its own, and still ends with the worker, long before a
  // reclaim would find it.
  EXPECT_TRUE(Eventually([&] { return !proc::Alive(first) && !proc::Alive(left_behind); }));

  worker_.DB().Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds'");
  worker_.Start();
  worker_.AwaitStatus(task, "test");
  EXPECT_EQ(agent.Calls(run).size(), 2U);
  EXPECT_THAT(worker_.Log(), Not(HasSubstr("reclaim: ended the processes of the abandoned run")));
}

TEST_F(TaskApiUnixTest, ASetupFailureABlockAndAnAgentsRefusalSayWhyInTheAnswerAndTheLog) {
  test::ScriptedAgent& agent = worker_.Agent();
  agent.Always(Script().ClaudeSucceeds());
  agent.Always({.Contains = "--session-id"},
               Script().PrintErr("starting\nInvalid API key · Please run /login\n").Exit(1));
  const test::TempDir plain;
  const int64_t no_checkout =
      worker_.DB().InsertRepo({{"name", "plain"}, {"provider", "local"}, {"gitea_url", plain.Path()}});
  const int64_t repo = AddRepo(repo_, "app");
  const FiledTask setup = Submit(1, no_checkout);
  const FiledTask refused = Submit(2, repo);
  const FiledTask blocked = worker_.Submit(
      {{"repo_id", repo}, {"task_key", stem_ + "-3"}, {"title", "Say hi"}, {"claude_mode", "api"}});

  const auto says = [&](const FiledTask& task, std::string_view status, std::string_view reason) {
    worker_.AwaitStatus(task, status);
    // A block is recorded just after its status, so its reason may follow a moment later.
    EXPECT_TRUE(Eventually([&] {
      return api_.Get(Route(task)).JSON()["error"].String().find(reason) != std::string::npos;
    })) << task.Key
        << ": " << api_.Get(Route(task)).Body;
    EXPECT_THAT(api_.Get(Route(task, "/log")).JSON()["lines"].Strings(), Contains(HasSubstr(reason)))
        << task.Key;
  };
  says(setup, "failed", plain.Path());
  says(refused, "failed", "Invalid API key · Please run /login");
  says(blocked, "blocked", "no Anthropic API key is configured");
}

}  // namespace
}  // namespace qv
