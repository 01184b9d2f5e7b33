#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/fan_out.h"
#include "e2e/strike.h"
#include "gitops/testing.h"
#include "messaging/telegram/testing.h"
#include "os/process_table.h"
#include "skills/format/testing.h"
#include "support/cluster.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/worker.h"
#include "workflows/engine/engine.h"
#include "workflows/templates/templates.h"

// Workflows run by two workers on one database, with the first killed while it runs a step or between two
// steps, or the database stopped meanwhile: one of two coding steps on one branch, and one whose step runs
// on two agents at once before the step that takes in their work.
namespace qv::test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;

class WorkflowFaultUnixTest : public ::testing::Test {
 protected:
  explicit WorkflowFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    config::Values settings = bot_.Settings();
    settings.insert({{"TELEGRAM_POLLING_ENABLED", "false"},
                     {"WORKTREE_DIR", worktrees_.Path()},
                     {"ARTIFACT_DIR", artifacts_.Path()}});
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

  // Lets the held step end while the workflow's row is locked, and returns once the step's end is recorded
  // and its after-run waits to move the workflow on.
  void EndHeldStepBeforeTheAdvance(const workflows::Workflow& flow) {
    hold_.emplace(*db_, "SELECT id FROM workflows WHERE id = $1 FOR UPDATE", flow.ID);
    first_->Agent().Release("go");
    hold_->AwaitWaiter();
    EXPECT_EQ(db_->Get<std::string>("SELECT status FROM tasks WHERE task_key = $1", flow.Key + "-FIRST"),
              "test");
    EXPECT_EQ(db_->Count("pgqueuer"), 0) << "the step's job has ended";
  }

  // A fast stop of the database ends the holder of the workflow's lock and the advance that waits for it at
  // once, and the advance may still commit in between. Either it made nothing, or it made the `next` step's
  // task with the workflow moved on to it, never one without the other; returns how many it made.
  int64_t AdvancedWhole(const workflows::Workflow& flow, int64_t tasks_before, std::string_view next) const {
    const int64_t made = db_->Count("tasks WHERE workflow_phase = $1", next);
    EXPECT_THAT(made, AnyOf(0, 1));
    EXPECT_EQ(db_->Count("tasks"), tasks_before + made) << "no half of an advance is kept";
    EXPECT_EQ(db_->Count("workflows WHERE id = $1 AND state->'runs'->>$2 IS NOT NULL", flow.ID, next), made)
        << db_->Get<std::string>("SELECT state::text FROM workflows WHERE id = $1", flow.ID);
    if (made == 1) {
      EXPECT_EQ(db_->Get<std::string>("SELECT status_detail->>'step' FROM workflows WHERE id = $1", flow.ID),
                next);
    }
    return made;
  }

  void KillFirst() {
    first_->Kill();
    // The agents end with their worker, however it ends.
    for (const AgentCall& call : first_->Agent().Calls()) {
      EXPECT_TRUE(Eventually([&] { return !os::ProcessAlive(call.Pid); })) << "the agent in " << call.WorkDir;
    }
  }

  // As the workers' sweep finds the workflows that have stood still, and whose steps' queue jobs ended, for
  // longer than any after-run takes.
  void SweepStalled(const Worker& worker) const {
    db_->Exec("UPDATE workflows SET updated_at = updated_at - INTERVAL '3 minutes'");
    db_->Exec("UPDATE tasks SET updated_at = updated_at - INTERVAL '3 minutes'");
    db_->Exec("UPDATE pgqueuer_log SET created = created - INTERVAL '3 minutes'");
    worker.RunJob("workflow_recovery");
  }

  // Two reviews on two agents at once, held until they are let go, then a merge of both.
  workflows::Workflow StartFanOut() {
    // Each worker finds it in its own library.
    const std::string skill = WriteSkill(first_->Root(), "skills/workflow-plan", "", "Plan the work.");
    WriteSkill(second_->Root(), "skills/workflow-plan", "", "Plan the work.");
    db_->Insert("skills", {{"name", "workflow-plan"}, {"path", skill}});
    const workflow::Definition steps = ReviewsThenMerge();
    const int64_t template_id =
        Must(workflows::WorkflowTemplates(db_->Pool()).Create(Context::Background(), "reviews", "", steps))
            .ID;
    const workflows::Workflow flow = Must(engine_->Start(
        Context::Background(),
        {.Title = "Review it", .RepoID = db_->InsertRepo(host_.RepoColumns()), .TemplateID = template_id}));
    for (Worker* worker : {&*first_, &*second_}) {
      const auto result = [&](std::string_view step, std::string_view file) {
        return worker->Root().Path(fmt::format("docs/skill-work/{}-{}/{}", flow.Key, step, file));
      };
      for (const auto& [program, step] :
           {std::pair{"claude", "REVIEW-CLAUDE"}, std::pair{"agy", "REVIEW-AGY"}}) {
        worker->Agent().Always({.Program = program, .Contains = "Write `REVIEW.md` in your result folder."},
                               Script()
                                   .Write(result(step, "REVIEW.md"), fmt::format("{} found nothing", program))
                                   .Signal(program)
                                   .AwaitRelease("finish")
                                   .ClaudeSucceeds("Reviewed."));
      }
      worker->Agent().Always(
          {.Contains = "Write `MERGED.md` in your result folder."},
          Script().Write(result("MERGE", "MERGED.md"), "merged").ClaudeSucceeds("Merged."));
    }
    for (const auto& member : db_->All<std::pair<int64_t, std::string>>(
             "SELECT id, task_key FROM tasks WHERE workflow_id = $1 ORDER BY id", flow.ID)) {
      first_->Enqueue({member.first, member.second});
    }
    first_->Agent().AwaitSignal("claude");
    first_->Agent().AwaitSignal("agy");
    return flow;
  }

  // Lets both reviews end while the workflow's row is locked, and returns once their ends are recorded and
  // an after-run waits to create the merge.
  void EndReviewsBeforeTheFanIn(const workflows::Workflow& flow) {
    hold_.emplace(*db_, "SELECT id FROM workflows WHERE id = $1 FOR UPDATE", flow.ID);
    first_->Agent().Release("finish");
    hold_->AwaitWaiter();
    EXPECT_TRUE(Eventually([&] {
      return db_->Count("tasks WHERE workflow_phase = 'review' AND status = 'test'") == 2 &&
             db_->Count("pgqueuer") == 0;
    }));
  }

  // The merge made once, after both reviews and with both pinned, and the workflow done.
  void ExpectFannedInOnce(const workflows::Workflow& flow) const {
    ASSERT_TRUE(Eventually([&] { return workflow::Terminal(Status(flow.ID)); }, 120s))
        << Status(flow.ID) << "\n"
        << db_->Get<std::string>(
               "SELECT COALESCE(string_agg(concat_ws(' ', task_id, status, error_log), E'\\n'), "
               "'') FROM task_runs");
    EXPECT_EQ(Status(flow.ID), "done") << first_->Log() << second_->Log();
    EXPECT_THAT(db_->All<std::string>("SELECT concat_ws(' ', workflow_phase, status) FROM tasks ORDER BY id"),
                ElementsAre("review test", "review test", "merge test"));
    EXPECT_EQ(
        db_->Get("SELECT jsonb_array_length(input_artifacts) FROM tasks WHERE workflow_phase = 'merge'"), 2);
    EXPECT_EQ(
        db_->Get<std::string>("SELECT array_to_string(depends_on, ',') FROM tasks WHERE workflow_phase = "
                              "'merge'"),
        db_->Get<std::string>("SELECT string_agg(id::text, ',' ORDER BY id) FROM tasks WHERE "
                              "workflow_phase = 'review'"));
    EXPECT_EQ(db_->Count("task_runs WHERE finished_at IS NULL"), 0);
    EXPECT_EQ(db_->Count("pgqueuer"), 0);
  }

  GitHost host_;
  BotFake bot_;
  TempDir worktrees_;
  TempDir artifacts_;
  std::optional<Cluster> server_;
  std::optional<Database> db_;
  std::optional<Worker> first_;
  std::optional<Worker> second_;
  std::optional<workflows::WorkflowEngine> engine_;
  std::optional<Hold> hold_;
};

TEST_F(WorkflowFaultUnixTest, AWorkerKilledMidStepLeavesEachStepRunOnceToSuccessByTheOther) {
  const workflows::Workflow flow = StartHeld();
  KillFirst();
  second_->Start();
  // As the queue sees a worker that has stopped renewing its jobs.
  db_->Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds' WHERE status = 'picked'");
  ExpectDoneOnce(flow);
}

TEST_F(WorkflowFaultUnixTest, AWorkerKilledBetweenTwoStepsLeavesTheWorkflowToTheOthersSweep) {
  const workflows::Workflow flow = StartHeld();
  EndHeldStepBeforeTheAdvance(flow);
  KillFirst();
  hold_->Release();
  EXPECT_EQ(db_->Count("tasks"), 1) << "no half of an advance is kept";
  second_->Start();
  SweepStalled(*second_);
  ExpectDoneOnce(flow);
}

// The advance has made the next step's task, and the dashboard has not queued it yet.
TEST_F(WorkflowFaultUnixTest, AWorkerKilledBeforeItQueuesTheNextStepLeavesItToTheOthersSweep) {
  const workflows::Workflow flow = StartHeld();
  ASSERT_EQ(::kill(first_->WebProcess().ID(), SIGSTOP), 0);
  first_->Agent().Release("go");
  ASSERT_TRUE(Eventually([&] { return db_->Count("tasks WHERE workflow_phase = 'second'") == 1; }));
  KillFirst();
  first_->WebProcess().Signal("KILL");
  EXPECT_EQ(db_->Get<std::string>("SELECT status FROM tasks WHERE workflow_phase = 'second'"), "pending");
  EXPECT_EQ(db_->Count("pgqueuer"), 0);
  second_->Start();
  SweepStalled(*second_);
  ExpectDoneOnce(flow);
}

TEST_F(WorkflowFaultUnixTest, AWorkerKilledAtTheFanInLeavesTheMergeToTheOthersSweepOnce) {
  const workflows::Workflow flow = StartFanOut();
  EndReviewsBeforeTheFanIn(flow);
  KillFirst();
  hold_->Release();
  EXPECT_EQ(db_->Count("tasks WHERE workflow_phase = 'merge'"), 0);
  second_->Start();
  SweepStalled(*second_);
  ExpectFannedInOnce(flow);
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

TEST_F(WorkflowOutageUnixTest, AnAdvanceThatLosesTheDatabaseBetweenTwoStepsIsMadeOnceBySweep) {
  const workflows::Workflow flow = StartHeld();
  second_->Start();
  EndHeldStepBeforeTheAdvance(flow);
  server_->Stop();
  hold_->Release();
  EndOutage(*server_);
  AdvancedWhole(flow, 1, "second");
  SweepStalled(*first_);
  ExpectDoneOnce(flow);
}

TEST_F(WorkflowOutageUnixTest, AFanInThatLosesTheDatabaseIsMadeOnceBySweep) {
  const workflows::Workflow flow = StartFanOut();
  second_->Start();
  EndReviewsBeforeTheFanIn(flow);
  server_->Stop();
  hold_->Release();
  EndOutage(*server_);
  AdvancedWhole(flow, 2, "merge");
  SweepStalled(*second_);
  ExpectFannedInOnce(flow);
}

}  // namespace
}  // namespace qv::test
