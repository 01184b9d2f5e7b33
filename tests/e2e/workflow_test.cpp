#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "workflows/engine/engine.h"
#include "workflows/templates/templates.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPlan =
    "---\nfiles_to_touch:\n  - feature.txt\n---\n# Plan\n\n## Approach\nAdd the file.\n\n## Order\n1. "
    "feature.txt\n";

class WorkflowUnixTest : public test::TaskFixture {
 protected:
  WorkflowUnixTest() {
    const std::string file = test::WriteSkill(worker_.Root(), "skills/workflow-plan", "", "Plan the work.");
    db_.Insert("skills", {{"name", "workflow-plan"}, {"path", file}});
  }

  std::string WorkflowStatus(int64_t id) const {
    return db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", id);
  }

  // The route that starts workflows is the dashboard's way in; the test starts one with the engine itself
  // and queues its first task through the stand-in, as the route would.
  workflows::WorkflowEngine engine_{.Pool = &db_.Pool()};
};

TEST_F(WorkflowUnixTest, AFeatureRunsFromPlanToImplementationThroughTheWorker) {
  const workflows::Workflow flow = test::Must(
      engine_.Start(Context::Background(), {.Title = "Add a feature",
                                            .Description = "Add feature.txt.",
                                            .RepoID = AddHostedRepo(),
                                            .Template = "feature",
                                            .Options = {.AutoApprovePlan = true, .GitFlow = "commit"}}));
  const std::string plan_key = flow.Key + "-PLAN";
  agent_.Always({.Contains = "Write `PLAN.md` in your result folder."},
                Script()
                    .Write(worker_.Root().Path(fmt::format("docs/skill-work/{}/PLAN.md", plan_key)), kPlan)
                    .ClaudeSucceeds("Planned."));
  // The plan's files bound the step: a file beyond them sends the agent back once.
  agent_.Once(kAttempt, Script()
                            .Write("feature.txt", "the feature")
                            .Write("extra.txt", "aside")
                            .ClaudeSucceeds("Implemented."));
  agent_.Once(kAttempt, Script().Delete("extra.txt").ClaudeSucceeds("Kept to the plan."));
  worker_.Enqueue({db_.Get("SELECT id FROM tasks WHERE task_key = $1", plan_key), plan_key});

  ASSERT_TRUE(Eventually([&] { return workflow::Terminal(WorkflowStatus(flow.ID)); }, 120s))
      << WorkflowStatus(flow.ID);
  AwaitIdle();
  EXPECT_EQ(WorkflowStatus(flow.ID), "done");
  const auto implement =
      db_.Get<FiledTask>("SELECT id, task_key FROM tasks WHERE workflow_phase = 'implement'");
  EXPECT_EQ(worker_.StatusOf(implement), "test") << TaskLog(implement);
  const int64_t plan_artifact = db_.Get(
      "SELECT a.id FROM artifacts a JOIN tasks t ON t.id = a.task_id WHERE t.task_key = $1 AND "
      "a.logical_path = 'PLAN.md'",
      plan_key);
  EXPECT_EQ(db_.Get<std::string>("SELECT input_artifacts::text FROM tasks WHERE id = $1", implement.ID),
            fmt::format(R"([{{"artifact_id": {}}}])", plan_artifact));
  EXPECT_EQ(host_.Origin().Show("main", "feature.txt"), "the feature");
  EXPECT_THAT(agent_.Calls(kAttempt).back().Text(), HasSubstr("Out-of-scope files: extra.txt\n"));
  EXPECT_THAT(host_.Origin().Git({"ls-tree", "--name-only", "main"}), Not(HasSubstr("extra.txt")));
  EXPECT_THAT(db_.Get<std::string>("SELECT status_detail::text FROM workflows WHERE id = $1", flow.ID),
              HasSubstr(R"("kind": "done")"));
}

TEST_F(WorkflowUnixTest, SharedCodingStepsBuildOnOneBranchThatTheDeliverStepShips) {
  const workflow::Definition steps = {{.Key = "first", .Kind = "coding"},
                                      {.Key = "second", .Kind = "coding"}};
  const int64_t template_id =
      test::Must(
          workflows::WorkflowTemplates(db_.Pool()).Create(Context::Background(), "two-steps", "", steps))
          .ID;
  const workflows::Workflow flow = test::Must(engine_.Start(
      Context::Background(), {.Title = "Two steps", .RepoID = AddHostedRepo(), .TemplateID = template_id}));
  for (const char* label : {"First", "Second", "Deliver"}) {
    agent_.Always({.Contains = fmt::format("Workflow {} · {}\n", flow.Key, label)},
                  Script().Write(fmt::format("{}.txt", label), label).ClaudeSucceeds("Done."));
  }
  const std::string first_key = flow.Key + "-FIRST";
  worker_.Enqueue({db_.Get("SELECT id FROM tasks WHERE task_key = $1", first_key), first_key});

  ASSERT_TRUE(Eventually([&] { return workflow::Terminal(WorkflowStatus(flow.ID)); }, 120s))
      << WorkflowStatus(flow.ID);
  AwaitIdle();
  EXPECT_EQ(WorkflowStatus(flow.ID), "done");
  const std::string branch = BranchOf({0, first_key});
  ASSERT_EQ(host_.PullRequests().size(), 1u);
  EXPECT_EQ(host_.PullRequests()[0].Head, branch);
  for (const char* label : {"First", "Second", "Deliver"}) {
    EXPECT_EQ(host_.Origin().Show(branch, fmt::format("{}.txt", label)), label);
  }
  const auto deliver = db_.Get<FiledTask>("SELECT id, task_key FROM tasks WHERE workflow_phase = 'deliver'");
  EXPECT_THAT(TaskLog({db_.Get("SELECT id FROM tasks WHERE task_key = $1", first_key), first_key}),
              HasSubstr("the workflow's Deliver step ships the branch once every coding step is done"));
  EXPECT_EQ(worker_.StatusOf(deliver), "test") << TaskLog(deliver);
}

TEST_F(WorkflowUnixTest, APlanThatFailsItsContractIsSentBackTwiceInItsSessionThenParks) {
  const workflows::Workflow flow =
      test::Must(engine_.Start(Context::Background(), {.Title = "Add a feature",
                                                       .RepoID = AddHostedRepo(),
                                                       .Template = "feature",
                                                       .Options = {.AutoApprovePlan = true}}));
  const FiledTask plan{db_.Get("SELECT id FROM tasks WHERE workflow_phase = 'plan'"), flow.Key + "-PLAN"};
  const test::CallMatch planning{.Contains = "Write `PLAN.md` in your result folder."};
  agent_.Always(planning, Script()
                              .Write(worker_.Root().Path(fmt::format("docs/skill-work/{}/PLAN.md", plan.Key)),
                                     "---\nfiles_to_touch: [a.txt]\n---\n## Approach\nNo order.\n")
                              .ClaudeSucceeds("Planned."));
  worker_.Enqueue(plan);

  ASSERT_TRUE(Eventually([&] { return WorkflowStatus(flow.ID) == "parked"; }, 120s))
      << WorkflowStatus(flow.ID);
  AwaitIdle();
  EXPECT_THAT(db_.Get<std::string>("SELECT status_detail::text FROM workflows WHERE id = $1", flow.ID),
              HasSubstr(R"("kind": "gate_parked")"));
  const std::vector<test::AgentCall> first = agent_.Calls(planning);
  ASSERT_EQ(first.size(), 1u);
  const std::string session = first[0].ArgAfter("--session-id");
  std::vector<std::string> resumed;
  for (const test::AgentCall& call : agent_.Calls()) {
    if (call.HasArg("--resume") && call.ArgAfter("--resume") == session) resumed.push_back(call.Text());
  }
  ASSERT_EQ(resumed.size(), 2u);
  const auto notes = db_.All<std::string>(
      "SELECT body FROM task_messages WHERE to_task_id = $1 AND from_task_key = 'harness' ORDER BY id",
      plan.ID);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "The checks rejected `PLAN.md`. Fix exactly these findings and nothing else:\n\n"
            "1. [section] missing section `## Order`\n");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", flow.ID), 1);
}

// Started through the worker's route; a parked plan is forced on by the operator, and the implementation
// runs.
TEST_F(WorkflowUnixTest, ForceNextMovesAParkedWorkflowOnThroughTheRoutes) {
  const test::ApiResponse started = worker_.Api().Post(
      "/internal/workflows", json::Encode(json::Object{{"title", "Add a feature"},
                                                       {"repo_id", AddHostedRepo()},
                                                       {"template", "feature"},
                                                       {"options", json::Object{{"git_flow", "commit"}}}}));
  ASSERT_EQ(started.Status, 200) << started.Body;
  const int64_t id = started.JSON()["id"].Int();
  const std::string key = started.JSON()["key"].String();
  agent_.Always({.Contains = "Write `PLAN.md` in your result folder."},
                Script()
                    .Write(worker_.Root().Path(fmt::format("docs/skill-work/{}-PLAN/PLAN.md", key)),
                           "---\nfiles_to_touch: [feature.txt]\n---\n## Approach\nNo order.\n")
                    .ClaudeSucceeds("Planned."));
  agent_.Always({.Contains = "Implement your pinned inputs."},
                Script().Write("feature.txt", "the feature").ClaudeSucceeds("Implemented."));

  ASSERT_TRUE(Eventually([&] { return WorkflowStatus(id) == "parked"; }, 120s)) << WorkflowStatus(id);
  AwaitIdle();
  const std::string base = fmt::format("/internal/workflows/{}", id);
  EXPECT_EQ(worker_.Api().Post(base + "/approve").Status, 409) << "nothing waits for sign-off";
  const test::ApiResponse forced =
      worker_.Api().Post(base + "/force-next", R"({"guidance": "Keep it short."})");
  ASSERT_EQ(forced.Status, 200) << forced.Body;
  EXPECT_EQ(forced.JSON()["status"].String(), "running");

  ASSERT_TRUE(Eventually([&] { return workflow::Terminal(WorkflowStatus(id)); }, 120s)) << WorkflowStatus(id);
  AwaitIdle();
  EXPECT_EQ(WorkflowStatus(id), "done");
  EXPECT_EQ(host_.Origin().Show("main", "feature.txt"), "the feature");
  const json::Value page = worker_.Api().Get(base).JSON();
  ASSERT_EQ(page["phases"].Items().size(), 2u) << json::Encode(page);
  EXPECT_EQ(page["phases"][1]["phase"].String(), "implement");
  EXPECT_THAT(db_.Get<std::string>("SELECT description FROM tasks WHERE workflow_phase = 'implement'"),
              HasSubstr("Keep it short."));
  EXPECT_EQ(worker_.Api().Delete(base).Status, 200);
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id IS NULL"), 2) << "its tasks stay";
}

// Parking stops the step that is running; the workflow can then be deleted and its tasks stay.
TEST_F(WorkflowUnixTest, ParkStopsTheRunningStepAndDeleteLeavesTheTasks) {
  const test::ApiResponse started = worker_.Api().Post(
      "/internal/workflows",
      json::Encode(
          json::Object{{"title", "Add a feature"}, {"repo_id", AddHostedRepo()}, {"template", "feature"}}));
  ASSERT_EQ(started.Status, 200) << started.Body;
  const int64_t id = started.JSON()["id"].Int();
  agent_.Always({.Contains = "Write `PLAN.md` in your result folder."}, Script().Signal("planning").Hang());
  agent_.AwaitSignal("planning");
  const std::string base = fmt::format("/internal/workflows/{}", id);
  EXPECT_EQ(worker_.Api().Delete(base).Status, 409) << "a running workflow stays";
  EXPECT_EQ(worker_.Api().Post(base + "/pause").JSON()["status"].String(), "paused");
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE workflow_id = $1", id), "running")
      << "a pause leaves the step running";

  const test::ApiResponse parked = worker_.Api().Post(base + "/park");
  ASSERT_EQ(parked.Status, 200) << parked.Body;
  EXPECT_EQ(parked.JSON()["status_detail"]["kind"].String(), "operator_park");
  AwaitIdle();
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE workflow_id = $1", id), "cancelled");

  EXPECT_EQ(worker_.Api().Delete(base).JSON()["deleted"].Int(), id);
  EXPECT_EQ(worker_.Api().Get(base).Status, 404);
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id IS NULL AND status = 'cancelled'"), 1) << "its task stays";
}

}  // namespace
}  // namespace qv
