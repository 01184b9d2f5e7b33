#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/scope_exit.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ResultOf(const test::Worker& worker, const FiledTask& task) {
  return worker.Root().Read(fmt::format("docs/skill-work/{}/RESULT.md", task.Key));
}

void AwaitEmptyQueue(const test::Worker& worker) {
  ASSERT_TRUE(Eventually([&] { return worker.DB().Count("pgqueuer") == 0; }));
}

int64_t AddSkill(const test::Worker& worker, std::string_view name, std::string_view body) {
  const std::string file = test::WriteSkill(worker.Root(), fmt::format("skills/{}", name), "", body);
  return worker.DB().Insert("skills", {{"name", name}, {"path", file}});
}

// It needs no git, no shell and no dashboard, so it runs on every system.
TEST(LightTaskTest, ATaskWithoutARepositoryReachesTest) {
  test::Worker worker;
  const test::Database& db = worker.DB();
  worker.Agent().Always(Script().ClaudeSucceeds("Forty-two."));
  const FiledTask task{
      db.InsertTask({{"task_key", "AB-1"}, {"title", "Find the answer"}, {"status", "queued"}}), "AB-1"};
  db.Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload)
             VALUES (0, 'queued', 'quorvantelisk-tasks', convert_to($1, 'UTF8')))",
          json::Object{{"taskId", task.ID}});

  worker.AwaitStatus(task, "test");
  AwaitEmptyQueue(worker);
  EXPECT_EQ(ResultOf(worker, task), "Forty-two.");
  EXPECT_EQ(db.Count("task_runs WHERE status = 'success' AND claude_output = 'Forty-two.'"), 1);
  EXPECT_EQ(db.Count("pgqueuer_log WHERE status = 'successful'"), 1);
  EXPECT_THAT(worker.Root().Read("logs/AB-1.log"), HasSubstr("Task AB-1 (coding) started at"));
}

// The agent's tool keeps writing, from a session of its own. A worker killed by force takes it along at once,
// as it does the agent, instead of leaving it to work on unseen until a restarted worker reclaims the job.
TEST(LightTaskTest, AKilledWorkersAgentEndsWithAllThatItStarted) {
  test::Worker worker;
  const test::Database& db = worker.DB();
  Script tool = Script().Signal("tool");
  for (int i = 0; i < 150; ++i) tool.Append("tool.log", "x").Sleep(200ms);
  worker.Agent()
      .Always({.Contains = "Classify a software task"}, Script().ClaudeSucceeds())
      .Always(Script().Spawn(tool).Signal("agent").Hang());
  const int64_t task = db.InsertTask({{"task_key", "AB-1"}, {"title", "Keep at it"}, {"status", "queued"}});
  db.Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload)
             VALUES (0, 'queued', 'quorvantelisk-tasks', convert_to($1, 'UTF8')))",
          json::Object{{"taskId", task}});
  const os::Pid agent = worker.Agent().AwaitSignal("agent");
  const os::Pid writer = worker.Agent().AwaitSignal("tool");
  const std::vector<test::AgentCall> calls = worker.Agent().Calls();
  const auto call = std::ranges::find(calls, agent, &test::AgentCall::Pid);
  ASSERT_NE(call, calls.end());
  const std::string log = path::Join(call->WorkDir, "tool.log");
  const auto written = [&] {
    const Result<os::FileInfo> info = os::Stat(log);
    return info ? info->Size : 0;
  };
  ASSERT_TRUE(Eventually([&] { return written() > 1; }));
  const ScopeExit end_leftovers([&] {
    for (const os::Pid pid : {agent, writer}) {
      if (os::ProcessAlive(pid)) os::KillProcessTree(pid).Ignore();
    }
  });

  worker.Kill();
  // Well within the tool's half minute of writing; the kill itself takes a moment.
  EXPECT_TRUE(Eventually([&] { return !os::ProcessAlive(agent) && !os::ProcessAlive(writer); }, 10s));
  const int64_t at_the_end = written();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(written(), at_the_end);
}

TEST(LightTaskUnixTest, ScheduledResearchLeavesEachRunsOwnAnswer) {
  test::Worker worker({.WithWeb = true});
  const test::GitRepo origin = test::GitRepo::CreateRemote();
  const int64_t repo = worker.DB().InsertRepo({{"clone_url", origin.Path()}});
  const FiledTask task = worker.FileTask({{"repo_id", repo}, {"task_type", "research"}});
  worker.Agent()
      .Once(Script().ClaudeSucceeds("Monday."))
      .Once(Script().ClaudeSucceeds("Tuesday."))
      .Once(Script().ClaudeFails("No."));
  const json::Object schedule{{"name", "Daily"}, {"cron_expr", "every 6h"}, {"task_id", task.ID}};
  ASSERT_EQ(worker.Api().Post("/internal/schedules", json::Encode(schedule)).Status, 200);

  for (int64_t runs = 1; runs <= 3; ++runs) {
    ASSERT_EQ(worker.Api().Post("/internal/schedules/1/run").Status, 200);
    ASSERT_TRUE(
        Eventually([&] { return worker.DB().Count("schedule_runs WHERE finished_at IS NOT NULL") == runs; }));
    AwaitEmptyQueue(worker);
  }
  EXPECT_THAT(
      worker.DB().All<std::string>("SELECT concat(status, ' ', summary) FROM schedule_runs ORDER BY id"),
      ElementsAre("success Monday.", "success Tuesday.", StartsWith("failed")));
  EXPECT_FALSE(os::Exists(worker.Agent().Calls().at(0).WorkDir));
  EXPECT_EQ(worker.DB().Count("repo_locks"), 0);
}

TEST(LightTaskUnixTest, ASkillTaskIsFollowedByItsPostAction) {
  test::Worker worker({.WithWeb = true});
  const test::GitRepo repo = test::GitRepo::Create();
  worker.Agent().Always({.Contains = "Sum it up."}, Script().ClaudeSucceeds("Summed up."));
  worker.Agent().Always(Script().ClaudeSucceeds("Audited."));
  const json::Object action{{"type", "skill"}, {"id", AddSkill(worker, "summary", "Sum it up.")}};
  const FiledTask task = worker.Submit({{"repo_id", worker.AddRepo(repo)},
                                        {"task_type", "skill"},
                                        {"skill_id", AddSkill(worker, "audit", "Audit it.")},
                                        {"post_success_action", action}});

  ASSERT_TRUE(Eventually([&] { return worker.DB().Count("tasks WHERE status = 'test'") == 2; }));
  AwaitEmptyQueue(worker);
  const auto child =
      worker.DB().Get<FiledTask>("SELECT id, task_key FROM tasks WHERE created_by = 'post_action'");
  EXPECT_EQ(ResultOf(worker, task), "Audited.");
  EXPECT_EQ(ResultOf(worker, child), "Summed up.");
  EXPECT_EQ(worker.Agent().Calls().at(0).WorkDir, repo.Path());
  EXPECT_TRUE(repo.IsClean());
}

TEST(LightTaskUnixTest, AdministrationRunsOnlyWhereItIsSwitchedOn) {
  test::Worker worker({.WithWeb = true});
  worker.Agent().Always(Script().ClaudeSucceeds("Installed."));
  const FiledTask task = worker.Submit({{"task_type", "admin"}, {"acceptance", "The service is up"}});
  worker.AwaitStatus(task, "failed");
  AwaitEmptyQueue(worker);
  EXPECT_EQ(worker.DB().Count("task_events WHERE event_type = 'admin_refused'"), 1);

  worker.Configure({{"ADMIN_TASKS_ENABLED", "true"}});
  worker.Restart();
  worker.Enqueue(task);
  worker.AwaitStatus(task, "test");
  EXPECT_THAT(worker.Agent().Calls().at(0).Text(),
              AllOf(HasSubstr("ADMINISTRATION task"), HasSubstr("The service is up")));
  EXPECT_EQ(worker.DB().Count("task_events WHERE event_type = 'admin_elevation'"), 1);
  worker.AwaitLog("timeout_min=60");
}

TEST(LightTaskUnixTest, AStoppedWorkersTaskIsFinishedByTheNext) {
  test::Worker worker({.WithWeb = true});
  worker.Agent().Once(Script().Signal("working").Hang()).Always(Script().ClaudeSucceeds());
  const FiledTask task = worker.Submit({{"task_type", "research"}});
  worker.Agent().AwaitSignal("working");
  ASSERT_EQ(worker.Stop(), 0);
  EXPECT_EQ(worker.StatusOf(task), "queued");

  worker.Start();
  worker.AwaitStatus(task, "test");
  EXPECT_THAT(worker.DB().All<std::string>("SELECT status FROM task_runs ORDER BY id"),
              ElementsAre("failed", "success"));
}

}  // namespace
}  // namespace qv
