#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitops/testing.h"
#include "messaging/telegram/testing.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/worker.h"
#include "workflows/engine/engine.h"
#include "workflows/templates/templates.h"

// A workflow of two coding steps on one branch, run by two workers on one database, with the first killed
// while it runs a step.
namespace qv::test {
namespace {

using ::testing::ElementsAre;

class WorkflowFaultUnixTest : public ::testing::Test {
 protected:
  // The first worker's agent stops in the first step, until the worker is killed.
  WorkflowFaultUnixTest() {
    for (Worker* worker : {&first_, &second_}) {
      for (const char* label : {"First", "Second", "Deliver"}) {
        Script work = Script().Write(fmt::format("{}.txt", label), label);
        if (worker == &first_ && label == std::string_view("First"))
          work.Signal("first").AwaitRelease("never");
        worker->Agent().Always({.Contains = fmt::format("· {}\n", label)}, work.ClaudeSucceeds("Done."));
      }
    }
  }

  static config::Values Settings(const BotFake& bot, const TempDir& worktrees) {
    config::Values settings = bot.Settings();
    settings.insert({{"TELEGRAM_POLLING_ENABLED", "false"}, {"WORKTREE_DIR", worktrees.Path()}});
    return settings;
  }

  std::string Status(int64_t flow) const {
    return db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", flow);
  }

  // As the queue sees a worker that has stopped renewing its jobs.
  void OrphanPickedJobs() const {
    db_.Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds' WHERE status = 'picked'");
  }

  GitHost host_;
  BotFake bot_;
  Database db_;
  TempDir worktrees_;
  Worker first_{{.Shared = &db_, .WithWeb = true, .Settings = Settings(bot_, worktrees_)}};
  Worker second_{{.Shared = &db_, .WithWeb = true, .Settings = Settings(bot_, worktrees_), .Start = false}};
  workflows::WorkflowEngine engine_{.Pool = &db_.Pool()};
};

TEST_F(WorkflowFaultUnixTest, AWorkerKilledMidStepLeavesEachStepRunOnceToSuccessByTheOther) {
  const workflow::Definition steps = {{.Key = "first", .Kind = "coding"},
                                      {.Key = "second", .Kind = "coding"}};
  const int64_t template_id =
      Must(workflows::WorkflowTemplates(db_.Pool()).Create(Context::Background(), "two-steps", "", steps)).ID;
  const int64_t repo = db_.InsertRepo(host_.RepoColumns());
  const workflows::Workflow flow = Must(engine_.Start(
      Context::Background(), {.Title = "Two steps", .RepoID = repo, .TemplateID = template_id}));
  const std::string first_key = flow.Key + "-FIRST";
  first_.Enqueue({db_.Get("SELECT id FROM tasks WHERE task_key = $1", first_key), first_key});
  first_.Agent().AwaitSignal("first");

  first_.Kill();
  // Nothing ends the agents of a killed worker.
  for (const AgentCall& call : first_.Agent().Calls()) {
    if (os::ProcessAlive(call.Pid)) os::KillProcessTree(call.Pid).Ignore();
  }
  second_.Start();
  OrphanPickedJobs();

  ASSERT_TRUE(Eventually([&] { return workflow::Terminal(Status(flow.ID)); }, 120s)) << Status(flow.ID);
  ASSERT_TRUE(Eventually([&] { return db_.Count("pgqueuer") == 0; }));
  EXPECT_EQ(Status(flow.ID), "done") << second_.Log();
  EXPECT_THAT(db_.All<std::string>("SELECT concat_ws(' ', workflow_phase, status) FROM tasks ORDER BY id"),
              ElementsAre("first test", "second test", "deliver test"));
  EXPECT_THAT(db_.All<int64_t>("SELECT count(*) FILTER (WHERE r.status = 'success') FROM tasks t "
                               "JOIN task_runs r ON r.task_id = t.id GROUP BY t.id ORDER BY t.id"),
              ElementsAre(1, 1, 1));
  EXPECT_EQ(db_.Count("task_runs WHERE finished_at IS NULL"), 0);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  ASSERT_EQ(host_.PullRequests().size(), 1u);
  const std::string branch = host_.PullRequests()[0].Head;
  for (const char* label : {"First", "Second", "Deliver"})
    EXPECT_EQ(host_.Origin().Show(branch, fmt::format("{}.txt", label)), label);
}

}  // namespace
}  // namespace qv::test
