#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitops/testing.h"
#include "messaging/telegram/testing.h"
#include "os/process_table.h"
#include "support/cluster.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/worker.h"
#include "workflows/engine/engine.h"
#include "workflows/templates/templates.h"

// A workflow of two coding steps on one branch, run by two workers on one database, with the first killed
// while it runs a step, or the database stopped meanwhile.
namespace qv::test {
namespace {

using ::testing::ElementsAre;

class WorkflowFaultUnixTest : public ::testing::Test {
 protected:
  explicit WorkflowFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    config::Values settings = bot_.Settings();
    settings.insert({{"TELEGRAM_POLLING_ENABLED", "false"}, {"WORKTREE_DIR", worktrees_.Path()}});
    first_.emplace(WorkerOptions{.Shared = &*db_, .WithWeb = true, .Settings = settings});
    second_.emplace(WorkerOptions{.Shared = &*db_, .WithWeb = true, .Settings = settings, .Start = false});
    engine_.emplace(workflows::WorkflowEngine{.Pool = &db_->Pool()});
  }

  // Starts the workflow and returns once the first worker's agent is in its first step, where it stays until
  // it is let go.
  workflows::Workflow StartHeld() {
    const workflow::Definition steps = {{.Key = "first", .Kind = "coding"},
                                        {.Key = "second", .Kind = "coding"}};
    const int64_t template_id =
        Must(workflows::WorkflowTemplates(db_->Pool()).Create(Context::Background(), "two-steps", "", steps))
            .ID;
    const int64_t repo = db_->InsertRepo(host_.RepoColumns());
    const workflows::Workflow flow = Must(engine_->Start(
        Context::Background(), {.Title = "Two steps", .RepoID = repo, .TemplateID = template_id}));
    // Only a step's attempts name the workflow so.
    for (Worker* worker : {&*first_, &*second_}) {
      for (const char* label : {"First", "Second", "Deliver"}) {
        Script work = Script().Write(fmt::format("{}.txt", label), label);
        if (worker == &*first_ && label == std::string_view("First")) work.Signal("first").AwaitRelease("go");
        worker->Agent().Always({.Contains = fmt::format("Workflow {} · {}\n", flow.Key, label)},
                               work.ClaudeSucceeds("Done."));
      }
    }
    const std::string first_key = flow.Key + "-FIRST";
    first_->Enqueue({db_->Get("SELECT id FROM tasks WHERE task_key = $1", first_key), first_key});
    first_->Agent().AwaitSignal("first");
    // The system model's calls about the step may come first, and run the same script.
    EXPECT_TRUE(Eventually([&] { return !first_->Agent().Calls({.Contains = "--max-turns 50"}).empty(); }));
    return flow;
  }

  std::string Status(int64_t flow) const {
    return db_->Get<std::string>("SELECT status FROM workflows WHERE id = $1", flow);
  }

  // Each step once to success, one pull request with all their work, and nothing left behind.
  void ExpectDoneOnce(const workflows::Workflow& flow) const {
    ASSERT_TRUE(Eventually([&] { return workflow::Terminal(Status(flow.ID)); }, 120s)) << Status(flow.ID);
    ASSERT_TRUE(Eventually([&] { return db_->Count("pgqueuer") == 0; }));
    EXPECT_EQ(Status(flow.ID), "done") << first_->Log() << second_->Log();
    EXPECT_THAT(db_->All<std::string>("SELECT concat_ws(' ', workflow_phase, status) FROM tasks ORDER BY id"),
                ElementsAre("first test", "second test", "deliver test"));
    EXPECT_THAT(db_->All<int64_t>("SELECT count(*) FILTER (WHERE r.status = 'success') FROM tasks t "
                                  "JOIN task_runs r ON r.task_id = t.id GROUP BY t.id ORDER BY t.id"),
                ElementsAre(1, 1, 1));
    EXPECT_EQ(db_->Count("task_runs WHERE finished_at IS NULL"), 0);
    EXPECT_EQ(db_->Count("repo_locks"), 0);
    ASSERT_EQ(host_.PullRequests().size(), 1u);
    const std::string branch = host_.PullRequests()[0].Head;
    for (const char* label : {"First", "Second", "Deliver"})
      EXPECT_EQ(host_.Origin().Show(branch, fmt::format("{}.txt", label)), label);
  }

  GitHost host_;
  BotFake bot_;
  TempDir worktrees_;
  std::optional<Cluster> server_;
  std::optional<Database> db_;
  std::optional<Worker> first_;
  std::optional<Worker> second_;
  std::optional<workflows::WorkflowEngine> engine_;
};

TEST_F(WorkflowFaultUnixTest, AWorkerKilledMidStepLeavesEachStepRunOnceToSuccessByTheOther) {
  const workflows::Workflow flow = StartHeld();
  first_->Kill();
  // Nothing ends the agents of a killed worker.
  for (const AgentCall& call : first_->Agent().Calls()) {
    if (os::ProcessAlive(call.Pid)) os::KillProcessTree(call.Pid).Ignore();
  }
  second_->Start();
  // As the queue sees a worker that has stopped renewing its jobs.
  db_->Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds' WHERE status = 'picked'");
  ExpectDoneOnce(flow);
}

class WorkflowOutageUnixTest : public WorkflowFaultUnixTest {
 protected:
  WorkflowOutageUnixTest() : WorkflowFaultUnixTest(/*own_server=*/true) {}
};

// The outage lasts 20 s of real time, which the run's own waits for the database sit out.
TEST_F(WorkflowOutageUnixTest, AStepThatEndsWithoutTheDatabaseIsAdvancedOnceItIsBack) {
  const workflows::Workflow flow = StartHeld();
  second_->Start();
  server_->Stop();
  first_->Agent().Release("go");
  std::this_thread::sleep_for(20s);
  server_->Start();
  ExpectDoneOnce(flow);
}

}  // namespace
}  // namespace qv::test
