/*
 * Files and reruns tasks through the HTTP routes, with a fake server in the dashboard's place and
 * a real database behind them. The fixture registers one local repository and supplies a valid
 * body, so each test states only the fields that matter to it. Answers are checked together with
 * what they leave behind: the stored row, the number of rows, or the path that the dashboard was
 * called on.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/tasks/routes.h"
#include "api/testing.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::api::tasks {
namespace {

class TaskCreateTest : public test::RouteTest {
 protected:
  // Sends the enqueue calls to the fake server. Members are built before this body runs, so web_
  // already has its port, but api_ is served already as well: the setting takes effect because it
  // is read when a call is made.
  TaskCreateTest() { config_.Set("WEB_PORT", std::to_string(web_.Port())); }

  // The given fields override the defaults. Queuing is off unless a test asks for it, so the other
  // tests need no answer from the fake dashboard.
  test::ApiResponse Create(const json::Object& fields) const {
    json::Object body{{"title", "Fix the login"}, {"task_key", "DEMO-C-FIX-1"}, {"enqueue", false}};
    body.Merge(fields);
    return api_.Post("/internal/tasks/create", json::Encode(body));
  }

  test::HttpFake web_;
  test::TempDir folder_;
  // Must stay below folder_, whose path it stores; a local repository keeps its folder in
  // gitea_url.
  const int64_t repo_ =
      db_.InsertRepo({{"name", "demo"}, {"provider", "local"}, {"gitea_url", folder_.Path()}});
  test::ApiClient api_ = Serve(Register);
};

TEST_F(TaskCreateTest, FilesAPendingTaskInTheRepositoryOfItsFolderAndHasTheDashboardQueueIt) {
  web_.On("POST /api/tasks/{id}/enqueue", 200, "{}");
  // The path lies below the repository's folder and is never created, so the match goes by the
  // path alone.
  const auto answer = Create({{"repo_path", folder_.Path() + "/src"},
                              {"enqueue", true},
                              {"priority", 2},
                              {"depends_on", json::Array{4}},
                              {"created_by", "mcp:claude"}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  const int64_t id = answer.JSON()["task_id"].Int();
  EXPECT_EQ(answer.JSON(),
            json::Value(json::Object{
                {"task_id", id}, {"task_key", "DEMO-C-FIX-1"}, {"status", "pending"}, {"enqueued", true}}));
  EXPECT_EQ(web_.Last().Path, fmt::format("/api/tasks/{}/enqueue", id));
  // Vendor and git flow come from the body's defaults, and "max" from the INSERT. The doubled
  // braces are fmt's way to write {4}, the array as Postgres prints it.
  EXPECT_EQ(
      db_.Get<std::string>("SELECT concat_ws(' ', repo_id, status, priority, depends_on::text, created_by, "
                           "agent_vendor, git_flow, claude_mode) FROM tasks WHERE id = $1",
                           id),
      fmt::format("{} pending 2 {{4}} mcp:claude anthropic branch max", repo_));
}

TEST_F(TaskCreateTest, ReportsAQueueThatFailsWithoutLosingTheTask) {
  web_.On("POST /api/tasks/{id}/enqueue", 503, "down");
  const auto answer = Create({{"repo_id", repo_}, {"enqueue", true}});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  // The failure shows only in these fields, as the request itself succeeded and the row is kept.
  EXPECT_FALSE(answer.JSON()["enqueued"].Bool());
  EXPECT_EQ(answer.JSON()["detail"].String(), "enqueue answered 503: down");
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM tasks WHERE task_key = 'DEMO-C-FIX-1'"), 1);
}

TEST_F(TaskCreateTest, RefusesWhatTheRowOrTheRegistryDoesNotAllow) {
  // Each case breaks one rule and keeps the rest valid, so the refusal can come only from that
  // rule.
  const struct {
    json::Object Fields;
    std::string Refusal;
  } cases[] = {
      {{{"repo_id", repo_}, {"task_type", "deploy"}}, R"(422 task_type "deploy" is not a task type)"},
      {{{"repo_id", repo_}, {"agent_vendor", ""}}, R"(422 agent_vendor "" is not an agent vendor)"},
      {{{"repo_id", repo_}, {"claude_model", "gpt-0"}},
       R"(422 claude_model "gpt-0" is not a model of anthropic)"},
      {{{"repo_id", repo_}, {"git_flow", "rebase"}}, R"(422 git_flow "rebase" is not a git flow)"},
      {{{"repo_id", repo_}, {"priority", 9}}, "422 priority must be from 1 to 4"},
      {{{"repo_id", repo_}, {"task_key", "../x"}}, R"(422 task_key "../x" is not a valid task key)"},
      {{{"repo_id", repo_ + 100}}, fmt::format("422 repo_id {} is not a registered repository", repo_ + 100)},
      {{{"repo_path", "/nowhere"}},
       R"(422 repo_id is required: a coding task needs a repository, and no registered repository holds "/nowhere")"},
      {{{"repo_id", repo_}, {"skill_name", "nope"}}, R"(422 skill_name "nope" is not a registered skill)"},
      {{{"repo_id", repo_}, {"description", std::string(9 << 20, 'x')}},
       "413 request body too large: a body may hold at most 8 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Create(c.Fields).Refusal(), c.Refusal) << json::Encode(c.Fields);
  // Not one of the refusals may leave a row behind.
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM tasks"), 0);
  // An empty object would be refused with 422 for its missing title, so the 401 shows that the
  // token is checked first.
  EXPECT_EQ(api_.WithoutToken().Post("/internal/tasks/create", "{}").Status, 401);
}

TEST_F(TaskCreateTest, AKeyIsTakenOnlyWithinItsRepository) {
  ASSERT_EQ(Create({{"repo_id", repo_}}).Status, 200);
  EXPECT_EQ(Create({{"repo_id", repo_}}).Refusal(), "409 task key DEMO-C-FIX-1 is taken in this repository");
  // Lower case does not make the key a new one.
  EXPECT_EQ(Create({{"repo_id", repo_}, {"task_key", "demo-c-fix-1"}}).Status, 409);
  const int64_t other = db_.InsertRepo({{"name", "other"}});
  // The same key is free in another repository, and again below for a task with none.
  EXPECT_EQ(Create({{"repo_id", other}}).Status, 200);
  // A research task needs no repository.
  EXPECT_EQ(Create({{"task_type", "research"}, {"repo_path", "/nowhere"}}).Status, 200);
}

TEST_F(TaskCreateTest, RunQueuesTheNewestTaskOfTheKeyUnlessItIsAtWork) {
  web_.On("POST /api/tasks/{id}/enqueue", 200, "{}");
  // Two tasks share the key in different repositories; the higher id, 42, is the one to run.
  db_.InsertTask({{"id", 41}, {"task_key", "AB-1"}, {"status", "failed"}, {"repo_id", repo_}});
  db_.InsertTask({{"id", 42}, {"task_key", "AB-1"}, {"status", "failed"}, {"repo_id", db_.InsertRepo()}});
  EXPECT_EQ(
      api_.Post("/internal/tasks/AB-1/run").JSON(),
      json::Value(json::Object{{"ok", true}, {"task_id", 42}, {"task_key", "AB-1"}, {"enqueued", true}}));
  EXPECT_EQ(web_.Last().Path, "/api/tasks/42/enqueue");

  // Only the newest task's status counts: task 41 still reads "failed", yet the run is refused.
  db_.Exec("UPDATE tasks SET status = 'verifying' WHERE id = 42");
  EXPECT_EQ(api_.Post("/internal/tasks/AB-1/run").Refusal(), "409 task AB-1 is verifying");
  EXPECT_EQ(api_.Post("/internal/tasks/NO-1/run").Refusal(), "404 task not found: NO-1");

  // Makes the task runnable again, so that the refusal below comes from the dashboard and not from
  // the status.
  db_.Exec("UPDATE tasks SET status = 'failed' WHERE id = 42");
  web_.On("POST /api/tasks/{id}/enqueue", 500, "broken");
  EXPECT_EQ(api_.Post("/internal/tasks/AB-1/run").Refusal(),
            "502 the dashboard could not queue the task: enqueue answered 500: broken");
}

}  // namespace
}  // namespace qv::api::tasks
