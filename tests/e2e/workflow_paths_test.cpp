#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/fan_out.h"
#include "e2e/task_fixture.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "workflows/templates/templates.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::HasSubstr;

constexpr std::string_view kPathsPlan =
    "---\nfiles_to_touch:\n  - feature.txt\n---\n# Plan\n\n## Approach\nAdd the file.\n\n## Order\n1. "
    "feature.txt\n";

// Workflows started through the worker's route, whose steps the worker runs with the scripted agent.
class WorkflowPathsUnixTest : public test::TaskFixture {
 protected:
  // The key lets the scripted agent bill by the API, where each run costs 0.25.
  WorkflowPathsUnixTest() : TaskFixture({{"ANTHROPIC_API_KEY", "sk-ant-loopback-key"}}) {
    const std::string file = test::WriteSkill(worker_.Root(), "skills/workflow-plan", "", "Plan the work.");
    db_.Insert("skills", {{"name", "workflow-plan"}, {"path", file}});
  }

  // Starts a workflow and answers its id and key.
  std::pair<int64_t, std::string> Start(const json::Object& body) const {
    const test::ApiResponse started = worker_.Api().Post("/internal/workflows", json::Encode(body));
    if (started.Status != 200) throw std::runtime_error(started.Body);
    return {started.JSON()["id"].Int(), started.JSON()["key"].String()};
  }

  std::string ResultFile(std::string_view task_key, std::string_view name) const {
    return worker_.Root().Path(fmt::format("docs/skill-work/{}/{}", task_key, name));
  }

  void PlanAndImplement(std::string_view key) {
    agent_.Always({.Contains = "Write `PLAN.md` in your result folder."},
                  Script()
                      .Write(ResultFile(fmt::format("{}-PLAN", key), "PLAN.md"), kPathsPlan)
                      .ClaudeSucceeds("Planned."));
    agent_.Always({.Contains = "Implement your pinned inputs."},
                  Script().Write("feature.txt", "the feature").ClaudeSucceeds("Implemented."));
  }

  std::string Status(int64_t id) const {
    return db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", id);
  }
  std::string Kind(int64_t id) const {
    return db_.Get<std::string>("SELECT coalesce(status_detail->>'kind', '') FROM workflows WHERE id = $1",
                                id);
  }
  void AwaitStatus(int64_t id, std::string_view status) const {
    if (!Eventually([&] { return Status(id) == status; }, 120s)) {
      throw std::runtime_error(fmt::format("the workflow is {}, not {}", Status(id), status));
    }
    AwaitIdle();
  }
};

TEST_F(WorkflowPathsUnixTest, ASignOffWithGuidanceStartsTheImplementationOnce) {
  const auto [id, key] = Start({{"title", "Add a feature"},
                                {"repo_id", AddHostedRepo()},
                                {"template", "feature"},
                                {"options", json::Object{{"git_flow", "commit"}}}});
  PlanAndImplement(key);
  AwaitStatus(id, "waiting");
  EXPECT_EQ(Kind(id), "signoff");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", id), 1) << "nothing runs before the sign-off";

  const std::string base = fmt::format("/internal/workflows/{}", id);
  const test::ApiResponse approved =
      worker_.Api().Post(base + "/approve", R"({"guidance": "Keep it to one line."})");
  ASSERT_EQ(approved.Status, 200) << approved.Body;
  EXPECT_EQ(worker_.Api().Post(base + "/approve").Status, 409) << "a second approval is refused";

  AwaitStatus(id, "done");
  const auto implement =
      db_.Get<FiledTask>("SELECT id, task_key FROM tasks WHERE workflow_phase = 'implement'");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_phase = 'implement'"), 1);
  EXPECT_THAT(db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", implement.ID),
              HasSubstr("Keep it to one line."));
  const int64_t plan_doc = db_.Get(
      "SELECT a.id FROM artifacts a JOIN tasks t ON t.id = a.task_id WHERE t.task_key = $1 AND "
      "a.logical_path = 'PLAN.md'",
      key + "-PLAN");
  EXPECT_EQ(db_.Get<std::string>("SELECT input_artifacts::text FROM tasks WHERE id = $1", implement.ID),
            fmt::format(R"([{{"artifact_id": {}}}])", plan_doc));
  EXPECT_THAT(agent_.Calls({.Contains = "Implement your pinned inputs."}).at(0).Text(),
              HasSubstr("Keep it to one line."));
  EXPECT_EQ(host_.Origin().Show("main", "feature.txt"), "the feature");
}

TEST_F(WorkflowPathsUnixTest, TheCostCapParksBeforeTheNextStep) {
  const auto [id, key] = Start(
      {{"title", "Add a feature"},
       {"repo_id", AddHostedRepo()},
       {"template", "feature"},
       {"options",
        json::Object{{"auto_approve_plan", true}, {"claude_mode", "api"}, {"workflow_max_cost_usd", 0.2}}}});
  PlanAndImplement(key);
  AwaitStatus(id, "parked");
  EXPECT_EQ(Kind(id), "budget");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", id), 1);
  EXPECT_TRUE(agent_.Calls({.Contains = "Implement your pinned inputs."}).empty());
}

// A draft is redone while its verdict is "no", within the condition's budget; resume clears the count, and
// the condition sends the draft round again.
TEST_F(WorkflowPathsUnixTest, AConditionLoopsWithinItsBudgetAndResumeRunsItAgain) {
  const workflow::Definition steps = {{.Key = "draft",
                                       .Kind = "light",
                                       .Skill = "workflow-plan",
                                       .Output = workflow::Output{"file", "DRAFT.md"}},
                                      {.Key = "check",
                                       .Kind = "condition",
                                       .Rules = {{"step:draft", "verdict", "==", "ok"}},
                                       .Then = "ship",
                                       .Else = "draft",
                                       .MaxIterations = 2},
                                      {.Key = "ship", .Kind = "coding"}};
  const int64_t template_id =
      test::Must(
          workflows::WorkflowTemplates(db_.Pool()).Create(Context::Background(), "draft-loop", "", steps))
          .ID;
  const auto [id, key] = Start({{"title", "Draft it"},
                                {"repo_id", AddHostedRepo()},
                                {"template_id", template_id},
                                {"options", json::Object{{"git_flow", "commit"}}}});
  const test::CallMatch drafting{.Contains = "Write `DRAFT.md` in your result folder."};
  const auto drafts = [&](std::string_view suffix, std::string_view verdict) {
    return Script()
        .Write(ResultFile(key + std::string(suffix), "DRAFT.md"),
               fmt::format("---\nverdict: {}\n---\n", verdict))
        .ClaudeSucceeds("Drafted.");
  };
  agent_.Once(drafting, drafts("-DRAFT", "no")).Once(drafting, drafts("-DRAFT-R2", "no"));
  agent_.Always({.Contains = fmt::format("Task: {}-SHIP - ", key)},
                Script().Write("shipped.txt", "shipped").ClaudeSucceeds("Shipped."));

  AwaitStatus(id, "parked");
  EXPECT_EQ(Kind(id), "loop_exhausted");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND workflow_phase = 'draft'", id), 2);

  agent_.Always(drafting, drafts("-DRAFT-R3", "ok"));
  const test::ApiResponse resumed = worker_.Api().Post(fmt::format("/internal/workflows/{}/resume", id));
  ASSERT_EQ(resumed.Status, 200) << resumed.Body;
  AwaitStatus(id, "done");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND workflow_phase = 'draft'", id), 3);
  EXPECT_EQ(agent_.Calls(drafting).size(), 3U) << "the resumed condition sends the draft round once more";
  EXPECT_EQ(host_.Origin().Show("main", "shipped.txt"), "shipped");
}

// Two reviewers finish at the same moment, and their after-run hooks race to create the merge step.
TEST_F(WorkflowPathsUnixTest, FanOutMembersFinishingTogetherCreateTheNextStepOnce) {
  const workflow::Definition steps = test::ReviewsThenMerge();
  const int64_t template_id =
      test::Must(
          workflows::WorkflowTemplates(db_.Pool()).Create(Context::Background(), "two-reviews", "", steps))
          .ID;
  const auto [id, key] =
      Start({{"title", "Review it"}, {"repo_id", AddHostedRepo()}, {"template_id", template_id}});
  for (const auto& [program, suffix] :
       {std::pair{"claude", "-REVIEW-CLAUDE"}, std::pair{"agy", "-REVIEW-AGY"}}) {
    agent_.Always({.Program = program, .Contains = "Write `REVIEW.md` in your result folder."},
                  Script()
                      .Write(ResultFile(key + suffix, "REVIEW.md"), fmt::format("{} found nothing", program))
                      .Signal(program)
                      .AwaitRelease("finish")
                      .ClaudeSucceeds("Reviewed."));
  }
  agent_.Always({.Contains = "Write `MERGED.md` in your result folder."},
                Script().Write(ResultFile(key + "-MERGE", "MERGED.md"), "merged").ClaudeSucceeds("Merged."));
  agent_.AwaitSignal("claude");
  agent_.AwaitSignal("agy");
  agent_.Release("finish");

  AwaitStatus(id, "done");
  ASSERT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND workflow_phase = 'merge'", id), 1);
  const auto merge = db_.Get<FiledTask>("SELECT id, task_key FROM tasks WHERE workflow_phase = 'merge'");
  EXPECT_EQ(
      db_.Get<std::string>("SELECT array_to_string(ARRAY(SELECT unnest(depends_on) ORDER BY 1), ',') "
                           "FROM tasks WHERE id = $1",
                           merge.ID),
      db_.Get<std::string>("SELECT string_agg(id::text, ',' ORDER BY id) FROM tasks WHERE workflow_phase = "
                           "'review'"));
  EXPECT_EQ(db_.Get("SELECT jsonb_array_length(input_artifacts) FROM tasks WHERE id = $1", merge.ID), 2)
      << "each review is pinned";
}

// A cancel lets the running step finish its run, and nothing comes after it.
TEST_F(WorkflowPathsUnixTest, ACancelledWorkflowStartsNoFurtherStep) {
  const auto [id, key] = Start({{"title", "Add a feature"},
                                {"repo_id", AddHostedRepo()},
                                {"template", "feature"},
                                {"options", json::Object{{"auto_approve_plan", true}}}});
  agent_.Always({.Contains = "Write `PLAN.md` in your result folder."},
                Script()
                    .Signal("planning")
                    .AwaitRelease("plan")
                    .Write(ResultFile(key + "-PLAN", "PLAN.md"), kPathsPlan)
                    .ClaudeSucceeds("Planned."));
  agent_.AwaitSignal("planning");
  const std::string base = fmt::format("/internal/workflows/{}", id);
  const test::ApiResponse cancelled = worker_.Api().Post(base + "/cancel");
  ASSERT_EQ(cancelled.Status, 200) << cancelled.Body;
  EXPECT_EQ(cancelled.JSON()["status"].String(), "cancelled");
  EXPECT_EQ(worker_.Api().Post(base + "/cancel").Status, 409);
  agent_.Release("plan");

  const auto plan = db_.Get<FiledTask>("SELECT id, task_key FROM tasks WHERE workflow_phase = 'plan'");
  worker_.AwaitStatus(plan, "test");
  AwaitIdle();
  EXPECT_EQ(Status(id), "cancelled");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", id), 1) << "no implementation after a cancel";
  EXPECT_EQ(worker_.Api().Delete(base).Status, 200);
  EXPECT_EQ(worker_.StatusOf(plan), "test") << "its task stays";
}

}  // namespace
}  // namespace qv
