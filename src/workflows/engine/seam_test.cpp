/*
 * Drives WorkflowSeam against a real test database, with an engine that starts workflows made of
 * coding steps alone. StartCoding creates a template and starts it, which inserts the first step's
 * task. Finish then marks a task as run and calls AfterRun, and the next step's task appears in
 * the tasks table, where TaskOf finds it. The tests therefore have to finish the steps in order
 * before they can ask about a later one.
 */
#include "workflows/engine/seam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/testing.h"
#include "support/matchers.h"
#include "workflows/engine/engine.h"
#include "workflows/templates/templates.h"

namespace qv::workflows {
namespace {

using qv::test::Must;

class SeamTest : public qv::test::RunnerFixture {
 protected:
  // Starts a workflow of coding steps alone, which share one worktree.
  Workflow StartCoding(std::vector<std::string> keys, std::string git_flow = "branch") {
    // The order of the keys is the order of the steps, so the first key names the task whose
    // worktree the later steps share.
    workflow::Definition steps;
    for (std::string& key : keys) steps.push_back({.Key = std::move(key), .Kind = "coding"});
    const int64_t id = Must(WorkflowTemplates(db_.Pool()).Create(ctx_, "coding", "", steps)).ID;
    return Must(engine_.Start(ctx_, {.Title = "t",
                                     .RepoID = db_.InsertRepo({{"name", "api"}}),
                                     .TemplateID = id,
                                     .Options = {.GitFlow = std::move(git_flow)}}));
  }
  // The highest id is the newest run of the phase, should a step have run more than once.
  int64_t TaskOf(int64_t workflow_id, std::string_view phase) {
    return db_.Get("SELECT max(id) FROM tasks WHERE workflow_id = $1 AND workflow_phase = $2", workflow_id,
                   phase);
  }
  // The status is written before AfterRun is called, so the engine finds the task already out of
  // 'pending' when it looks at the row.
  void Finish(int64_t task_id) {
    db_.Exec("UPDATE tasks SET status = 'test' WHERE id = $1", task_id);
    seam_.AfterRun(ctx_, runner_, task_id, true);
  }

  // No Enqueue is given, so EnqueueTask returns at once and each step task stays as inserted until
  // a test calls Finish.
  WorkflowEngine engine_{.Pool = &db_.Pool()};
  WorkflowSeam seam_;
};

TEST_F(SeamTest, ATaskOfNoWorkflowGetsNeutralAnswers) {
  const int64_t task = db_.InsertTask({{"task_type", "coding"}, {"status", "test"}});
  // The task has a session of its own, so the empty InheritedSession below comes from the missing
  // workflow and not from a lack of runs.
  db_.Insert("task_runs", {{"task_id", task}, {"session_id", "s"}});
  EXPECT_EQ(seam_.WorktreeOwner(ctx_, runner_, task), "");
  EXPECT_FALSE(seam_.ShipPolicy(ctx_, runner_, task).Hold);
  EXPECT_FALSE(seam_.ShipPolicy(ctx_, runner_, task).MergeCheck);
  EXPECT_EQ(seam_.InheritedSession(ctx_, runner_, task), "");
  seam_.AfterRun(ctx_, runner_, task, true);
  EXPECT_FALSE(log_.Contains("workflow:"));
}

TEST_F(SeamTest, SharedCodingStepsReuseTheFirstWorktreeAndDeliverAtTheEnd) {
  const Workflow flow = StartCoding({"first", "second"});
  const int64_t first = TaskOf(flow.ID, "first");
  EXPECT_EQ(seam_.WorktreeOwner(ctx_, runner_, first), "");
  EXPECT_TRUE(seam_.ShipPolicy(ctx_, runner_, first).Hold);
  // In the shared branch flow CodingRole switches the review loop off for the single steps.
  EXPECT_EQ(db_.Get<bool>("SELECT review_loop FROM tasks WHERE id = $1", first), false);

  Finish(first);
  const int64_t second = TaskOf(flow.ID, "second");
  EXPECT_EQ(seam_.WorktreeOwner(ctx_, runner_, second), flow.Key + "-FIRST");
  Finish(second);
  const int64_t deliver = TaskOf(flow.ID, "deliver");
  EXPECT_EQ(seam_.WorktreeOwner(ctx_, runner_, deliver), flow.Key + "-FIRST");
  const runner::WorkflowShip ship = seam_.ShipPolicy(ctx_, runner_, deliver);
  EXPECT_TRUE(ship.MergeCheck);
  EXPECT_FALSE(ship.Hold);
  // The two coding steps take numbers 1 and 2, so Deliver is listed as 3.
  EXPECT_THAT(db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", deliver),
              ::testing::HasSubstr("3. Deliver (coding) — ← this step\n"));
  Finish(deliver);
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", flow.ID), "done");
}

TEST_F(SeamTest, CommitFlowShipsAsUsualAndEndsWithoutDeliver) {
  const Workflow flow = StartCoding({"first", "second"}, "commit");
  const int64_t first = TaskOf(flow.ID, "first");
  EXPECT_FALSE(seam_.ShipPolicy(ctx_, runner_, first).Hold);
  EXPECT_FALSE(seam_.ShipPolicy(ctx_, runner_, first).MergeCheck);
  Finish(first);
  Finish(TaskOf(flow.ID, "second"));
  // In the commit flow the workflow is done right after the last coding step, with no further task
  // to finish.
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", flow.ID), "done");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_phase = 'deliver'"), 0);
}

TEST_F(SeamTest, ANewStepInheritsTheNewestSessionOfItsVendor) {
  const Workflow flow = StartCoding({"first", "second", "third"});
  const int64_t first = TaskOf(flow.ID, "first");
  db_.Exec("UPDATE tasks SET agent_vendor = 'openai' WHERE id = $1", first);
  db_.Insert("task_runs", {{"task_id", first}, {"session_id", "old"}});
  db_.Insert("task_runs", {{"task_id", first}, {"session_id", "openai-newest"}});
  Finish(first);
  const int64_t second = TaskOf(flow.ID, "second");
  // This is the newest session of the workflow, but the second task kept the default vendor
  // 'anthropic'. The third task is set to 'openai', so the answer must skip this row and also pass
  // over "old".
  db_.Insert("task_runs", {{"task_id", second}, {"session_id", "anthropic"}});
  Finish(second);
  const int64_t third = TaskOf(flow.ID, "third");
  db_.Exec("UPDATE tasks SET agent_vendor = 'openai' WHERE id = $1", third);
  EXPECT_EQ(seam_.InheritedSession(ctx_, runner_, third), "openai-newest");
  // Even a run with an empty session counts as a run, and ends the inheritance.
  db_.Insert("task_runs", {{"task_id", third}, {"session_id", ""}});
  EXPECT_EQ(seam_.InheritedSession(ctx_, runner_, third), "") << "a task that ran resumes its own";
}

TEST_F(SeamTest, AFailingEngineLogsOneError) {
  const Workflow flow = StartCoding({"first"});
  // TaskOf reads the tasks table alone, so it still works after the rename, while the engine fails
  // on the workflows row.
  db_.Exec("ALTER TABLE workflows RENAME COLUMN state TO state_gone");
  seam_.AfterRun(ctx_, runner_, TaskOf(flow.ID, "first"), true);
  EXPECT_TRUE(log_.Contains("workflow: after-run failed")) << log_.Text();
}

}  // namespace
}  // namespace qv::workflows
