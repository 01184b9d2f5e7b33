/*
 * Runs the operator controls against a test database and reads the outcome back from the rows. The
 * fixture starts workflows from templates and can bring one to its sign-off without a runner, by
 * filing the plan, finishing the task and calling AfterRun itself. Other starting points and
 * failures are set up in SQL, through edited status rows, hand-written queue jobs and triggers, so
 * that the tests reach branches which the controls alone would not lead to.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "support/matchers.h"
#include "workflows/core/errors.h"
#include "workflows/engine/engine.h"
#include "workflows/engine/testing.h"
#include "workflows/templates/templates.h"

namespace qv::workflows {
namespace {

using qv::test::FailsAs;
using qv::test::FailsWith;
using qv::test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The front matter names two files, which the allowlist test expects back in this order.
constexpr std::string_view kPlan =
    "---\nfiles_to_touch:\n  - src/a.cpp\n  - src/b.cpp\n---\n## Approach\nChange a.\n\n## Order\n1. a\n";

class ControlsTest : public ::testing::Test, public test::EngineFixture {
 protected:
  // Must stops on a failed start, so the tests can use the returned workflow at once.
  Workflow Start(std::string_view template_name, WorkflowOptions options = {}) {
    return Must(Engine().Start(ctx_, {.Title = "Add a",
                                      .RepoID = repo_,
                                      .Template = std::string(template_name),
                                      .Options = std::move(options)}));
  }
  std::string TaskStatus(int64_t id) {
    return db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", id);
  }
  // A feature workflow whose plan passed its gate and waits for sign-off.
  Workflow Waiting() {
    const Workflow flow = Start("feature");
    const int64_t plan = TaskOf(flow.ID, "plan");
    // The plan is filed before the hook runs, since the gate looks for the document and would
    // reopen the task without it.
    File(plan, "PLAN.md", kPlan);
    Finish(plan);
    EXPECT_OK(Engine().AfterRun(ctx_, plan, true));
    EXPECT_EQ(Status(flow.ID), "waiting");
    return flow;
  }
};

// Takes one sign-off through pause, park, resume and approval, and checks at each stop what the
// status detail still holds.
TEST_F(ControlsTest, PauseAndParkKeepTheSignoffThatResumeRestores) {
  const Workflow flow = Waiting();
  const int64_t plan = TaskOf(flow.ID, "plan");
  const WorkflowEngine engine = Engine();
  EXPECT_OK(engine.Pause(ctx_, flow.ID));
  EXPECT_EQ(Detail(flow.ID)["kind"].String(), "operator_pause");
  EXPECT_THAT(engine.Pause(ctx_, flow.ID),
              FailsWith("workflow: not allowed in its current state: workflow is paused"));
  // A paused workflow can't be approved although its sign-off is kept, because approval asks for
  // the status "waiting".
  EXPECT_THAT(engine.ApproveWithGuidance(ctx_, flow.ID, ""), FailsAs(kErrWorkflowNotAllowed));

  EXPECT_OK(engine.Park(ctx_, flow.ID));
  const json::Value parked = Detail(flow.ID);
  EXPECT_EQ(parked["kind"].String(), "operator_park");
  // The park was made on top of a pause, yet "previous" holds the sign-off and not the pause, as
  // OperatorPark unwraps one level.
  EXPECT_EQ(parked["previous"]["kind"].String(), "signoff") << "the detail before the pause";
  EXPECT_EQ(parked["gate"]["verdict"].String(), "pass");
  EXPECT_EQ(parked["task_key"].String(), flow.Key + "-PLAN");
  EXPECT_THAT(engine.Park(ctx_, flow.ID),
              FailsWith("workflow: not allowed in its current state: workflow is parked"));

  EXPECT_OK(engine.Resume(ctx_, flow.ID));
  EXPECT_EQ(Status(flow.ID), "waiting");
  EXPECT_EQ(Detail(flow.ID)["kind"].String(), "signoff");
  EXPECT_EQ(TaskStatus(plan), "test") << "no task is reopened";
  // The one job is from the start of the workflow; a second entry would mean that Resume had
  // continued the plan.
  EXPECT_THAT(Queued(), ElementsAre(plan));

  // The text has 2504 characters, 2500 once trimmed, and is then cut to 2000.
  const std::string guidance = "  " + std::string(2500, 'g') + "  ";
  EXPECT_OK(engine.ApproveWithGuidance(ctx_, flow.ID, guidance));
  const int64_t implement = TaskOf(flow.ID, "implement");
  const std::string description =
      db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", implement);
  // The two checks together fix the length: a run of 2000 letters is there, one of 2001 is not.
  EXPECT_THAT(description, HasSubstr(std::string(2000, 'g')));
  EXPECT_THAT(description, ::testing::Not(HasSubstr(std::string(2001, 'g'))));
  // The first approval has moved the workflow on, so a second one finds no sign-off and can't
  // advance it twice.
  EXPECT_THAT(engine.ApproveWithGuidance(ctx_, flow.ID, "again"),
              FailsWith("workflow: not allowed in its current state: no step waits for approval"));
}

// The stopped task's own run may have ended, and woken them, while its row still read running.
TEST_F(ControlsTest, AStopWakesTheTasksThatWaitForTheStepTasksRepository) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  db_.Exec("UPDATE tasks SET status = 'running' WHERE id = $1", plan);
  // A task outside the workflow that is suspended until the repository is free.
  const int64_t waiting = db_.InsertTask(
      {{"repo_id", repo_}, {"status", "queued"}, {"suspended_reason", "waiting for the repository"}});
  // The job is due an hour from now, so the check below can pass only if the stop brings it
  // forward.
  const int64_t job = db_.Get<int64_t>(R"(
      INSERT INTO pgqueuer (priority, status, entrypoint, payload, execute_after)
      VALUES (0, 'queued', 'quorvantelisk-tasks', convert_to($1, 'UTF8'), NOW() + interval '1 hour')
      RETURNING id)",
                                       fmt::format(R"({{"taskId":{},"claudeMode":""}})", waiting));
  // Links the waiting task to its job.
  db_.Exec("UPDATE tasks SET queue_job_id = $2 WHERE id = $1", waiting, std::to_string(job));
  WorkflowEngine engine = Engine();
  // Stands in for the runner, as there is no process to stop.
  engine.CancelTask = [](int64_t) { return true; };

  EXPECT_OK(engine.Park(ctx_, flow.ID));
  EXPECT_EQ(TaskStatus(plan), "cancelled");
  EXPECT_EQ(db_.Count("pgqueuer WHERE id = $1 AND status = 'queued' AND execute_after <= NOW()", job), 1)
      << "the task that waits for the repository was left to its retry";
}

// Sets up a namesake task, a second lease and a second queue job, each of which a match that is
// too broad would also catch.
TEST_F(ControlsTest, ParkStopsTheStepTaskAndOnlyItsOwnLeases) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  const std::string key = flow.Key + "-PLAN";
  db_.Exec("UPDATE tasks SET status = 'running' WHERE id = $1", plan);
  db_.Insert("task_runs", {{"task_id", plan}});
  const int64_t web = db_.InsertRepo({{"name", "web"}});
  // Same task key, other repository: a release by key alone would take this task's lease too.
  db_.InsertTask({{"repo_id", web}, {"task_key", key}, {"status", "running"}});
  db_.Exec(
      "INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ('api', $1, NOW() + interval '1 "
      "hour'),"
      " ('web', $1, NOW() + interval '1 hour')",
      key);
  // The second payload has the plan's id with a 0 after it, so for plan 7 it names task 70. A
  // comparison of the bare digits would cancel both jobs.
  db_.Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload) VALUES
              (0, 'picked', 'quorvantelisk-tasks', convert_to($1, 'UTF8')),
              (0, 'queued', 'quorvantelisk-tasks', convert_to($2, 'UTF8')))",
           fmt::format(R"({{"taskId":{},"claudeMode":""}})", plan),
           fmt::format(R"({{"taskId":{}0,"claudeMode":""}})", plan));
  std::vector<int64_t> cancelled;
  WorkflowEngine engine = Engine();
  engine.CancelTask = [&](int64_t task_id) {
    cancelled.push_back(task_id);
    return true;
  };

  EXPECT_OK(engine.Park(ctx_, flow.ID));
  EXPECT_EQ(Status(flow.ID), "parked");
  // The runner is told once, and about the plan task alone.
  EXPECT_THAT(cancelled, ElementsAre(plan));
  EXPECT_EQ(TaskStatus(plan), "cancelled");
  EXPECT_EQ(
      db_.Count("task_runs WHERE task_id = $1 AND status = 'cancelled' AND finished_at IS NOT NULL", plan),
      1);
  EXPECT_EQ(db_.All<std::string>("SELECT repo_name FROM repo_locks"), std::vector<std::string>{"web"})
      << "the namesake in another repository keeps its lease";
  // The picked job of the plan is cancelled, and the one with the longer id stays queued.
  EXPECT_EQ(db_.All<std::string>("SELECT status::text FROM pgqueuer ORDER BY id"),
            (std::vector<std::string>{"canceled", "queued"}));

  // The workflow is already parked and its task cancelled, so this goes straight to the advance.
  // The guidance has to reach the next task's description.
  EXPECT_OK(engine.ForceNext(ctx_, flow.ID, "  skip it  "));
  const int64_t implement = TaskOf(flow.ID, "implement");
  EXPECT_GT(implement, plan);
  EXPECT_EQ(Status(flow.ID), "running");
  EXPECT_THAT(db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", implement),
              HasSubstr("skip it"));
}

// The refusal comes after the park: ForceNext parks the running workflow, finds no task to advance
// from and returns, which leaves the status at "parked".
TEST_F(ControlsTest, ForceNextOfAWorkflowWithoutTasksLeavesItParked) {
  const Workflow flow = Start("feature");
  db_.Exec("DELETE FROM tasks WHERE workflow_id = $1", flow.ID);
  EXPECT_THAT(Engine().ForceNext(ctx_, flow.ID, ""),
              FailsWith("workflow: not allowed in its current state: the workflow has no step task"));
  EXPECT_EQ(Status(flow.ID), "parked");
}

// The call succeeds although the next step can't start, and the reason is put in the status
// detail.
TEST_F(ControlsTest, ForceNextParksWhenTheNextSkillIsMissing) {
  workflow::Step plan = Must(LoadWorkflowTemplate(ctx_, db_.Pool(), 0, "feature")).Steps[0];
  plan.Signoff = "never";
  // A copy of the plan step with its own key, skill and output file, so the two differ just where
  // the test needs it.
  workflow::Step review = plan;
  review.Key = "review";
  review.Label = "";
  review.Skill = "code-review";
  review.Output->File = "REVIEW.md";
  Must(WorkflowTemplates(db_.Pool()).Create(ctx_, "two-skills", "", {plan, review}));
  const Workflow flow = Start("two-skills");
  // Disabled only now, so the template is created and the workflow started while the skill is
  // still enabled. The advance is the first to meet the gap.
  db_.Exec("UPDATE skills SET enabled = FALSE WHERE name = 'code-review'");

  EXPECT_OK(Engine().ForceNext(ctx_, flow.ID, ""));
  EXPECT_EQ(Status(flow.ID), "parked");
  const json::Value detail = Detail(flow.ID);
  EXPECT_EQ(detail["kind"].String(), "skill_missing");
  EXPECT_EQ(detail["task_key"].String(), flow.Key + "-PLAN");
  EXPECT_THAT(detail["error"].String(), HasSubstr("code-review"));
}

// Resuming after an exhausted loop has two effects, a cleared count and a new run of the failed
// task.
TEST_F(ControlsTest, ResumeClearsTheExhaustedLoopAndReopensTheFailedTask) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  Finish(plan, "failed");
  // The detail names a task key that is not the plan's; Resume takes the newest task from the
  // tasks table instead.
  db_.Exec(R"(UPDATE workflows SET status = 'parked',
                status_detail = '{"kind": "loop_exhausted", "condition": "check", "task_key": "x"}',
                state = jsonb_set(state, '{loops}', '{"check": 3, "other": 1}') WHERE id = $1)",
           flow.ID);
  EXPECT_OK(Engine().Resume(ctx_, flow.ID));
  const Workflow resumed = Load(flow.ID);
  EXPECT_EQ(resumed.Status, "running");
  // The count of the condition named in the detail is gone, and the other loop keeps its 1.
  EXPECT_EQ(resumed.State.Loops, (std::map<std::string, int64_t>{{"other", 1}}));
  EXPECT_EQ(Detail(flow.ID)["kind"].String(), "resumed");
  EXPECT_EQ(TaskStatus(plan), "pending");
  // The first entry is from the start of the workflow and the second from the reopened task.
  EXPECT_THAT(Queued(), ElementsAre(plan, plan));
  EXPECT_THAT(Engine().Resume(ctx_, flow.ID),
              FailsWith("workflow: not allowed in its current state: workflow is running"));
}

// A member that cannot be reopened keeps its failure's kind in the answer, and the others are reopened.
TEST_F(ControlsTest, ResumeOfAFanOutReopensEveryMemberAndKeepsEachFailure) {
  const Workflow flow = Start("feature");
  // The plan is finished first, so the two inserted members are the newest tasks and Resume takes
  // the fan-out path.
  Finish(TaskOf(flow.ID, "plan"));
  const int64_t first = db_.InsertTask(
      {{"repo_id", repo_}, {"task_key", "FAN-1"}, {"workflow_id", flow.ID}, {"status", "failed"}});
  const int64_t second = db_.InsertTask(
      {{"repo_id", repo_}, {"task_key", "FAN-2"}, {"workflow_id", flow.ID}, {"status", "cancelled"}});
  db_.Exec(R"(UPDATE workflows SET status = 'parked', status_detail = '{"kind": "operator_park"}',
                state = jsonb_set(state, '{fan_out}', jsonb_build_array($2::bigint, $3::bigint)) WHERE id = $1)",
           flow.ID, first, second);
  // A BEFORE UPDATE row trigger that returns NULL makes PostgreSQL skip the row without an error.
  // Reopening the first member therefore changes no row, while the second is updated as usual.
  db_.Exec(fmt::format(R"(CREATE FUNCTION keep_first() RETURNS trigger LANGUAGE plpgsql AS
              $$ BEGIN IF OLD.id = {} THEN RETURN NULL; END IF; RETURN NEW; END $$)",
                       first));
  db_.Exec("CREATE TRIGGER keep_first BEFORE UPDATE ON tasks FOR EACH ROW EXECUTE FUNCTION keep_first()");

  const qv::Status resumed = Engine().Resume(ctx_, flow.ID);
  ASSERT_FALSE(resumed);
  // The cause is still recognisable through the combined error, and the message carries the key of
  // the member it belongs to.
  EXPECT_TRUE(resumed.error().Is(db::kErrNoRows)) << resumed.error();
  EXPECT_THAT(resumed.error().Message(), HasSubstr("FAN-1: could not reopen task"));
  EXPECT_EQ(TaskStatus(first), "failed");
  EXPECT_EQ(TaskStatus(second), "pending");
  // The second member was queued although the first, which is resumed before it, had failed.
  EXPECT_THAT(Queued(), ElementsAre(TaskOf(flow.ID, "plan"), second));
}

TEST_F(ControlsTest, ResumeFromChatRevivesOnlyThroughTheNewestTask) {
  const Workflow flow = Waiting();
  const std::string plan_key = flow.Key + "-PLAN";
  // Newer than the plan and not part of a fan-out, so the plan's key no longer speaks for the
  // workflow.
  db_.InsertTask({{"repo_id", repo_}, {"task_key", "NEW-1"}, {"workflow_id", flow.ID}});
  Engine().ResumeFromChat(ctx_, plan_key);
  EXPECT_EQ(Status(flow.ID), "waiting") << "a task that is not the newest changes nothing";

  Engine().ResumeFromChat(ctx_, "NEW-1");
  EXPECT_EQ(Status(flow.ID), "running");
  const json::Value detail = Detail(flow.ID);
  EXPECT_EQ(detail["kind"].String(), "resumed");
  EXPECT_EQ(detail["task_key"].String(), "NEW-1");
  // The gate from the sign-off detail is carried into the new one.
  EXPECT_EQ(detail["gate"]["verdict"].String(), "pass");
}

// Covers both kinds of task: a queued one is cancelled with the workflow, and a running one is
// left alone.
TEST_F(ControlsTest, CancelEndsTheWorkflowAndItsWaitingTasks) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  db_.Exec("UPDATE tasks SET status = 'running' WHERE id = $1", plan);
  const int64_t queued = db_.InsertTask({{"repo_id", repo_}, {"workflow_id", flow.ID}, {"status", "queued"}});
  EXPECT_OK(Engine().Cancel(ctx_, flow.ID));
  EXPECT_EQ(Status(flow.ID), "cancelled");
  EXPECT_EQ(TaskStatus(queued), "cancelled");
  EXPECT_EQ(TaskStatus(plan), "running") << "a running task finishes its run";
  EXPECT_THAT(Engine().Cancel(ctx_, flow.ID),
              FailsWith("workflow: not allowed in its current state: workflow is cancelled"));
}

// A status write that fails outright must not be answered as a cancel.
TEST_F(ControlsTest, CancelReportsAFailedStatusWrite) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  // The exception makes every update of a workflow row fail with an error that is not a refusal,
  // which Cancel has to pass on.
  db_.Exec(R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS
              $$ BEGIN RAISE EXCEPTION 'refused'; END $$)");
  db_.Exec("CREATE TRIGGER refuse BEFORE UPDATE ON workflows FOR EACH ROW EXECUTE FUNCTION refuse()");
  EXPECT_THAT(Engine().Cancel(ctx_, flow.ID), FailsWith(HasSubstr("refused")));
  EXPECT_EQ(Status(flow.ID), "running");
  // The task is untouched, as Cancel returns before its update of the tasks.
  EXPECT_EQ(TaskStatus(plan), "pending");
}

// The same call gives three answers here: refused while running, done once parked, and not found
// when the row is gone.
TEST_F(ControlsTest, DeleteKeepsTheTasksOfAWorkflowThatIsNotRunning) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  EXPECT_THAT(
      Engine().Delete(ctx_, flow.ID),
      FailsWith("workflow: not allowed in its current state: workflow is running — cancel or park it first"));
  EXPECT_EQ(db_.Count("workflows"), 1);
  EXPECT_OK(Engine().Park(ctx_, flow.ID));
  EXPECT_OK(Engine().Delete(ctx_, flow.ID));
  EXPECT_EQ(db_.Count("workflows"), 0);
  // The task row outlives its workflow and just loses the reference to it.
  EXPECT_EQ(db_.Count("tasks WHERE id = $1 AND workflow_id IS NULL", plan), 1);
  EXPECT_THAT(Engine().Delete(ctx_, flow.ID), FailsWith("workflow: not found"));
}

TEST_F(ControlsTest, AllowlistComesFromThePinnedPlan) {
  const Workflow flow = Waiting();
  const int64_t plan = TaskOf(flow.ID, "plan");
  // The approval creates the implement task, whose pinned input is the plan.
  EXPECT_OK(Engine().ApproveWithGuidance(ctx_, flow.ID, ""));
  const int64_t implement = TaskOf(flow.ID, "implement");
  const BlobReader blobs = Engine().Blobs;
  EXPECT_THAT(WorkflowAllowlist(ctx_, db_.Pool(), blobs, implement), ElementsAre("src/a.cpp", "src/b.cpp"));
  EXPECT_THAT(WorkflowAllowlist(ctx_, db_.Pool(), blobs, plan), IsEmpty()) << "not a coding step";
  // A task outside any workflow has no definition to look in, so its list is empty.
  EXPECT_THAT(WorkflowAllowlist(ctx_, db_.Pool(), blobs, db_.InsertTask({{"repo_id", repo_}})), IsEmpty());
  // The pin on the task remains, but a deleted artifact no longer counts.
  db_.Exec("UPDATE artifacts SET deleted_at = NOW()");
  EXPECT_THAT(WorkflowAllowlist(ctx_, db_.Pool(), blobs, implement), IsEmpty());
}

}  // namespace
}  // namespace qv::workflows
