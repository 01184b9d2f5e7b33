/*
 * Sends requests to the workflow and template routes through a test client and checks the answers
 * and the rows they leave in a test database. The fixture stores a repository and two skills, and
 * tests that need a live workflow start one through the API itself. What a run would leave behind,
 * such as costs, artifacts or a wait for sign-off, is written straight into the tables. Refusals
 * are compared as status and message together, so these tests also fix the wording and the order
 * in which a route makes its checks.
 */
#include "api/workflows/routes.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::workflows {
namespace {

using ::testing::HasSubstr;

class WorkflowRoutesTest : public test::RouteTest {
 protected:
  // The body runs after repo_ and api_ are initialised, so the skills are stored once the routes
  // are already served, but before a test can start a workflow.
  WorkflowRoutesTest() {
    for (const char* skill : {"workflow-plan", "code-review"}) {
      db_.Insert("skills", {{"name", skill}, {"path", "/skills/x"}, {"enabled", true}});
    }
  }

  // Each call starts another workflow on the same repository. EXPECT does not stop the test, so a
  // refused start is reported with its body and the caller still goes on with whatever id was
  // read.
  int64_t StartFeature() const {
    const test::ApiResponse started = api_.Post(
        "/internal/workflows",
        json::Encode(json::Object{{"title", "Add a"}, {"repo_id", repo_}, {"template", "feature"}}));
    EXPECT_EQ(started.Status, 200) << started.Body;
    return started.JSON()["id"].Int();
  }

  const int64_t repo_ = db_.InsertRepo({{"name", "api"}});
  const test::ApiClient api_ = Serve(Register);
};

// With no database, a well-formed id such as 7 gets as far as the 503, so a 400 shows that the id
// was judged first. Zero and negative numbers are refused just like text.
TEST_F(WorkflowRoutesTest, ChecksTheIdBeforeTheDatabase) {
  const test::ApiClient offline = ServeWithoutDatabase(Register);
  EXPECT_EQ(offline.Get("/internal/workflows/abc").Refusal(), "400 invalid workflow id");
  EXPECT_EQ(offline.Post("/internal/workflows/-3/park").Refusal(), "400 invalid workflow id");
  EXPECT_EQ(offline.Delete("/internal/workflow-templates/0").Refusal(), "400 invalid template id");
  EXPECT_EQ(offline.Get("/internal/workflows/7").Refusal(), "503 database unavailable");
  EXPECT_EQ(offline.Get("/internal/workflows").Refusal(), "503 database unavailable");
  // "stop" is no workflow action and answers 404 when there is a database, so the database is
  // checked before the action's name.
  EXPECT_EQ(offline.Post("/internal/workflows/7/stop").Refusal(), "503 database unavailable");
}

// Each option goes into the step tasks, so one that a task's own field would refuse is refused here, naming
// it, before any workflow or task is stored.
TEST_F(WorkflowRoutesTest, AStartOptionThatATaskWouldRefuseIsNamed) {
  struct Case {
    json::Object Options;
    std::string Named;
  };
  // Most values lie just outside one rule: 65 characters against 64, or priority 9 against 4.
  // "--dangerously-skip" has only 18 characters, so it is not its length that gets it refused,
  // though the message is the same. The wall time does not fit 32 bits, hence the int64_t.
  const Case cases[] = {
      {{{"claude_model", std::string(100, 'm')}}, "claude_model must be a text of at most 64 characters"},
      {{{"claude_model", "--dangerously-skip"}}, "claude_model must be a text of at most 64 characters"},
      {{{"claude_mode", "weird"}}, "claude_mode must be one of max, api"},
      {{{"agent_vendor", "bogus"}}, "agent_vendor must be one of anthropic, google, openai, pi"},
      {{{"review_vendor", "bogus"}}, "review_vendor must be one of anthropic, google, openai, pi"},
      {{{"review_model", std::string(65, 'r')}}, "review_model must be a text of at most 64 characters"},
      {{{"git_flow", "rebase"}}, "git_flow must be one of branch, commit, patch, untracked"},
      {{{"priority", 9}}, "priority must be an integer from 1 to 4"},
      // The limits that each coding step task takes, which its columns hold only so far.
      {{{"max_cost_usd", 1e7}}, "max_cost_usd must be below 1000000"},
      {{{"max_wall_seconds", int64_t{3'000'000'000}}}, "max_wall_seconds must be at most 2147483647"},
  };
  // The rest of the request is what StartFeature sends with success, so the option alone can be
  // the cause of a refusal.
  for (const Case& c : cases) {
    const test::ApiResponse refused = api_.Post(
        "/internal/workflows",
        json::Encode(json::Object{
            {"title", "Add a"}, {"repo_id", repo_}, {"template", "feature"}, {"options", c.Options}}));
    EXPECT_EQ(refused.Status, 400) << refused.Body;
    EXPECT_THAT(refused.Refusal(), HasSubstr(c.Named));
  }
  // Counted once after the loop: a row left by any of the ten refusals would show here.
  EXPECT_EQ(db_.Count("workflows"), 0);
  EXPECT_EQ(db_.Count("tasks"), 0);

  // 64 characters of any script are a model, however many bytes they take; an empty option leaves the
  // task's default.
  std::string model(32, 'm');
  // Each "é" takes two bytes in UTF-8, so the model has 32 + 32 = 64 characters but 32 + 64 = 96
  // bytes. A limit counted in bytes would refuse it.
  for (int i = 0; i < 32; ++i) model += "é";
  const test::ApiResponse started = api_.Post(
      "/internal/workflows", json::Encode(json::Object{{"title", "Add a"},
                                                       {"repo_id", repo_},
                                                       {"template", "feature"},
                                                       {"options", json::Object{{"agent_vendor", "openai"},
                                                                                {"claude_model", model},
                                                                                {"claude_mode", ""}}}}));
  EXPECT_EQ(started.Status, 200) << started.Body;
  // The query needs no WHERE, since the refused starts stored nothing and this start made a single
  // task. "max" is the default that the empty claude_mode left in place.
  EXPECT_EQ(
      db_.Get<std::string>("SELECT agent_vendor || ' ' || claude_model || ' ' || claude_mode FROM tasks"),
      "openai " + model + " max");
}

TEST_F(WorkflowRoutesTest, StartedWorkflowShowsItsStepsAndTheirDocuments) {
  EXPECT_EQ(api_.Get("/internal/workflows").JSON(), (json::Object{{"workflows", json::Array{}}}));
  const int64_t id = StartFeature();
  const int64_t plan = db_.Get("SELECT id FROM tasks WHERE workflow_id = $1", id);
  // Two runs of one task: the phase must add up their costs, 0.25 + 0.5 = 0.75, and still find the
  // pull request, which only the first run carries.
  db_.Insert("task_runs",
             {{"task_id", plan}, {"cost_usd", 0.25}, {"pr_url", "https://example.invalid/pr/1"}});
  db_.Insert("task_runs", {{"task_id", plan}, {"cost_usd", 0.5}});
  // The primary flag is on the wrong file on purpose, so a page that picked by the flag would show
  // notes.md. The vendor is set here and not in the start request.
  for (const auto& [path, primary] : {std::pair{"notes.md", true}, std::pair{"PLAN.md", false}}) {
    db_.Insert("artifacts", {{"task_id", plan},
                             {"logical_path", path},
                             {"kind", "file"},
                             {"primary", primary},
                             {"sha256", std::string(64, 'a')},
                             {"size", 1},
                             {"vendor", "openai"}});
  }

  const json::Value page = api_.Get("/internal/workflows/" + std::to_string(id)).JSON();
  EXPECT_EQ(page["workflow"]["status"].String(), "running");
  EXPECT_EQ(page["repo_name"].String(), "api");
  // ASSERT, because the next lines index the first phase.
  ASSERT_EQ(page["phases"].Items().size(), 1U);
  const json::Value& phase = page["phases"][0];
  EXPECT_EQ(phase["phase"].String(), "plan");
  EXPECT_EQ(phase["artifact"]["logical_path"].String(), "PLAN.md") << "the step's file over the primary one";
  EXPECT_EQ(phase["vendor"].String(), "openai");
  EXPECT_DOUBLE_EQ(phase["cost_usd"].Double(), 0.75);
  EXPECT_EQ(phase["pr_url"].String(), "https://example.invalid/pr/1");

  const std::string key = db_.Get<std::string>("SELECT task_key FROM tasks WHERE id = $1", plan);
  const json::Value where = api_.Get("/internal/tasks/" + key + "/workflow").JSON();
  EXPECT_EQ(where["workflow_id"].Int(), id);
  EXPECT_EQ(where["label"].String(), "Plan");
  EXPECT_FALSE(where["signoff"].Bool());
  // A task outside any workflow answers an empty object, not a 404.
  db_.InsertTask({{"task_key", "LONE-1"}});
  EXPECT_EQ(api_.Get("/internal/tasks/LONE-1/workflow").JSON(), json::Object{});

  // Puts the workflow into the waiting state by hand. The ::text cast is needed because
  // jsonb_build_object accepts any type, which leaves PostgreSQL unable to infer the parameter's
  // own.
  db_.Exec(R"(UPDATE workflows SET status = 'waiting',
                status_detail = jsonb_build_object('kind', 'signoff', 'task_key', $2::text, 'step', 'plan')
              WHERE id = $1)",
           id, key);
  const json::Value signoffs = api_.Get("/internal/workflows/signoffs").JSON()["signoffs"];
  ASSERT_EQ(signoffs.Items().size(), 1U);
  EXPECT_EQ(signoffs[0]["task_key"].String(), key);
  // The status detail names no artifact, so the id is null even though the task has two.
  EXPECT_TRUE(signoffs[0]["artifact_id"].IsNull());
  EXPECT_TRUE(api_.Get("/internal/tasks/" + key + "/workflow").JSON()["signoff"].Bool());

  // With two workflows stored, limit=0 is raised to one, while a limit that is no number is
  // ignored and both are listed.
  StartFeature();
  EXPECT_EQ(api_.Get("/internal/workflows?limit=0").JSON()["workflows"].Items().size(), 1U);
  EXPECT_EQ(api_.Get("/internal/workflows?limit=x").JSON()["workflows"].Items().size(), 2U);
}

// The steps build on each other: running, paused, running again, cancelled, deleted. Moving one
// changes the state that the next refusal depends on.
TEST_F(WorkflowRoutesTest, ActionsAnswerTheWorkflowAfterwardsAndRefuseWhatItsStateForbids) {
  const int64_t id = StartFeature();
  const std::string base = "/internal/workflows/" + std::to_string(id);
  EXPECT_EQ(api_.Post(base + "/stop").Refusal(), "404 unknown workflow action");
  EXPECT_EQ(api_.Post(base + "/approve", "not json").Refusal(), "400 invalid body");
  EXPECT_EQ(api_.Post(base + "/force-next", R"({"guidance": 3})").Refusal(), "400 invalid body");
  EXPECT_EQ(
      api_.Post(base + "/force-next", R"({"guidance": ")" + std::string(65 << 10, 'x') + "\"}").Refusal(),
      "413 request body too large: a body may hold at most 64 KiB");
  // A blank body counts as none, so the request passes the parsing that "not json" failed and is
  // refused only for the workflow's state.
  EXPECT_EQ(api_.Post(base + "/approve", "  ").Refusal(),
            "409 workflow: not allowed in its current state: no step waits for approval");
  // The pause that follows succeeds from the running state, so this one without a token changed
  // nothing.
  EXPECT_EQ(api_.WithoutToken().Post(base + "/pause").Status, 401);

  EXPECT_EQ(api_.Post(base + "/pause").JSON()["status"].String(), "paused");
  EXPECT_EQ(api_.Post(base + "/pause").Refusal(),
            "409 workflow: not allowed in its current state: workflow is paused");
  EXPECT_EQ(api_.Post(base + "/resume").JSON()["status"].String(), "running");
  EXPECT_THAT(api_.Delete(base).Refusal(),
              HasSubstr("409 workflow: not allowed in its current state: workflow is running"));
  EXPECT_EQ(api_.Post(base + "/cancel").JSON()["status"].String(), "cancelled");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND status = 'cancelled'", id), 1);
  EXPECT_EQ(api_.Delete(base).JSON()["deleted"].Int(), id);
  EXPECT_EQ(api_.Get(base).Refusal(), "404 workflow: not found");
  // Deleting the workflow clears the task's reference to it and keeps the row.
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id IS NULL"), 1) << "its task stays";
}

TEST_F(WorkflowRoutesTest, TemplatesAreListedCopiedAndRemoved) {
  const json::Value listed = api_.Get("/internal/workflow-templates").JSON()["templates"];
  ASSERT_FALSE(listed.Items().empty());
  // The test has stored no template, so the list already holds some. Whichever comes first will do
  // as the source of the copy.
  const int64_t feature = listed[0]["id"].Int();
  EXPECT_EQ(api_.Post("/internal/workflow-templates", "{").Refusal(), "400 invalid body");
  EXPECT_EQ(api_.Post("/internal/workflow-templates", R"({"name": ")" + std::string(2 << 20, 'x') + "\"}")
                .Refusal(),
            "413 request body too large: a body may hold at most 1 MiB");
  // This body parses, so the refusal comes from the check of the template's content and reads
  // differently from "invalid body".
  EXPECT_THAT(api_.Post("/internal/workflow-templates", R"({"name": "x", "steps": []})").Refusal(),
              HasSubstr("400 workflow: invalid request"));
  // Changing templates takes the token, listing them does not.
  EXPECT_EQ(api_.WithoutToken().Post("/internal/workflow-templates", "{}").Status, 401);
  EXPECT_EQ(api_.WithoutToken().Get("/internal/workflow-templates").Status, 200);

  const test::ApiResponse copy =
      api_.Post(fmt::format("/internal/workflow-templates/{}/duplicate", feature), R"({"name": "mine"})");
  ASSERT_EQ(copy.Status, 200) << copy.Body;
  const int64_t mine = copy.JSON()["id"].Int();
  EXPECT_EQ(api_.Get(fmt::format("/internal/workflow-templates/{}", mine)).JSON()["name"].String(), "mine");
  EXPECT_EQ(api_.Delete(fmt::format("/internal/workflow-templates/{}", mine)).Status, 200);
  EXPECT_EQ(api_.Get(fmt::format("/internal/workflow-templates/{}", mine)).Refusal(),
            "404 workflow: not found");
}

}  // namespace
}  // namespace qv::api::workflows
