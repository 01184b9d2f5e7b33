/*
 * Tests the task routes through a client in this process, against a real database and log
 * directory: paging and filters, the choice among tasks and runs of one key, the reason for a
 * failure, the log files, the registry, and the answers without a database. The secret in the
 * fixture is there to show that stored errors and logs come out redacted.
 */
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tasks/routes.h"
#include "api/testing.h"
#include "base/collections.h"
#include "base/text.h"
#include "vault/testing.h"

namespace qv::api::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::string> Column(const json::Value& list, std::string_view key) {
  return Transform(list.Items(), [&](const json::Value& item) { return item[key].String(); });
}

// The client sends no token, so these tests also hold the GET routes to being open.
class TaskViewsTest : public test::RouteTest {
 protected:
  std::vector<std::string> Keys(const std::string& query) const {
    return Column(api_.Get("/internal/tasks?" + query).JSON()["tasks"], "task_key");
  }

  const test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(TaskViewsTest, ListsNewestFirstInFilteredPages) {
  const int64_t repo = db_.InsertRepo({{"name", "app"}});
  // With A and B this makes 62 tasks, more than the default page of 50 and fewer than the largest
  // of 500.
  db_.Exec("INSERT INTO tasks (task_key, title) SELECT 'T-' || n, 't' FROM generate_series(1, 60) n");
  db_.InsertTask({{"task_key", "A"}, {"repo_id", repo}, {"status", "failed"}});
  db_.InsertTask({{"task_key", "B"}, {"repo_id", repo}});

  // Each of these queries ends at a limit of 50 and an offset of 0: the values are missing, too
  // small, too large, no number or negative.
  for (const char* query : {"", "limit=0", "limit=501", "limit=x&offset=-5"}) {
    const json::Value page = api_.Get(fmt::format("/internal/tasks?{}", query)).JSON();
    EXPECT_EQ(page["count"], 50) << query;
    EXPECT_EQ(page["tasks"][0]["task_key"], "B") << query;
  }
  EXPECT_EQ(Keys("limit=500").size(), 62U);
  // The offset skips B, the newest, so the page begins with A.
  EXPECT_THAT(Keys("limit=2&offset=1"), ElementsAre("A", "T-60"));
  EXPECT_THAT(Keys(fmt::format("repo_id={}", repo)), ElementsAre("B", "A"));
  EXPECT_THAT(Keys(fmt::format("repo_id={}&status=failed", repo)), ElementsAre("A"));
  EXPECT_EQ(api_.Get("/internal/tasks?status=odd").Body, "{\"tasks\":[],\"count\":0}\n");
  // The id reaches the database as text, and its cast to bigint fails there.
  EXPECT_THAT(api_.Get("/internal/tasks?repo_id=x").Refusal(), StartsWith("500 "));
}

TEST_F(TaskViewsTest, ShowsTheNewestTaskOfAKeyWithItsNewestRun) {
  // Two tasks share the key. Only the newer one has a repository, so repo_name shows which of them
  // was read.
  db_.InsertTask({{"task_key", "AB-1"}});
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", db_.InsertRepo({{"name", "app"}})}});
  const json::Value fresh = api_.Get("/internal/tasks/AB-1").JSON();
  EXPECT_EQ(fresh["id"], task);
  EXPECT_EQ(fresh["repo_name"], "app");
  EXPECT_EQ(fresh["claude_model"], "");
  EXPECT_EQ(fresh["git_flow"], "branch");
  EXPECT_FALSE(fresh.Has("latest_run"));

  // The later row has the lower attempt number, so a choice by attempt would pick the wrong run.
  db_.Insert("task_runs", {{"task_id", task}, {"attempt", 2}, {"status", "failed"}});
  // The secret becomes [global/TOKEN], 14 characters, which makes 2008 with the 1994 that follow.
  // Keeping the last 2000 drops the 8 characters up to the slash. Since é takes two bytes in
  // UTF-8, this also shows that characters are counted.
  db_.Insert("task_runs", {{"task_id", task},
                           {"attempt", 1},
                           {"cost_usd", 0.25},
                           {"error_log", "s3cr3t-value" + Repeat("é", 1994)}});
  const json::Value run = api_.Get("/internal/tasks/AB-1").JSON()["latest_run"];
  EXPECT_EQ(run["attempt"], 1);
  EXPECT_EQ(run["cost_usd"], 0.25);
  EXPECT_EQ(run["error_log"], "TOKEN]" + Repeat("é", 1994));
  EXPECT_TRUE(run["finished_at"].IsNull());
  // Keys are compared with their case.
  EXPECT_EQ(api_.Get("/internal/tasks/ab-1").Refusal(), "404 task not found: ab-1");
}

TEST_F(TaskViewsTest, AFailedOrBlockedTaskSaysWhyEvenWithoutARun) {
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}, {"status", "failed"}});
  const auto error = [&] { return api_.Get("/internal/tasks/AB-1").JSON()["error"]; };
  EXPECT_TRUE(error().IsNull());

  // Dated an hour back, so that the run added next is the newer reason.
  db_.Exec(R"(INSERT INTO task_events (task_id, event_type, payload, created_at)
              VALUES ($1, 'error', '{"error": "not a git checkout: /srv/app"}', NOW() - INTERVAL '1 hour'))",
           task);
  EXPECT_EQ(error(), "not a git checkout: /srv/app");

  // The newest reason holds, whether a run or an event gives it.
  db_.Insert("task_runs",
             {{"task_id", task}, {"status", "failed"}, {"error_log", "exit code 1 s3cr3t-value"}});
  EXPECT_EQ(error(), "exit code 1 [global/TOKEN]");
  db_.Exec("UPDATE tasks SET status = 'blocked' WHERE id = $1", task);
  db_.Exec(R"(INSERT INTO task_events (task_id, event_type, payload)
              VALUES ($1, 'max_mode_blocked', '{"error": "no API key"}'))",
           task);
  EXPECT_EQ(error(), "no API key");

  // The events and the run are still there; the status alone takes the reason away.
  db_.Exec("UPDATE tasks SET status = 'test' WHERE id = $1", task);
  EXPECT_TRUE(error().IsNull());
}

TEST_F(TaskViewsTest, ReadsTheFirstLogThatIsAFile) {
  const auto lines = [&](const std::string& query = "") {
    return api_.Get("/internal/tasks/AB-1/log?" + query).JSON()["lines"];
  };
  EXPECT_EQ(lines(), json::Array());
  // A directory holds the name that is tried first, so the search has to go on to the last
  // candidate.
  config_.Root().Mkdir("logs/AB-1.log");
  config_.Root().Write("logs/AB-1.output.log", "saw s3cr3t-value\n");
  EXPECT_THAT(lines().Strings(), ElementsAre("saw [global/TOKEN]"));

  // The tasks directory comes before the .output.log name, so this file now takes over. Its 6000
  // lines exceed the cap of 5000.
  config_.Root().Write("logs/tasks/AB-1.log", Repeat("line\n", 6000));
  EXPECT_EQ(lines("lines=0").Items().size(), 80U);
  EXPECT_EQ(lines("lines=3").Items().size(), 3U);
  EXPECT_EQ(lines("lines=10000").Items().size(), 5000U);
  // Decoded, these hold two dots, a slash, a backslash, a zero byte and a colon.
  for (const char* key : {"a..b", "a%2Fb", "a%5Cb", "a%00", "C:a"}) {
    EXPECT_EQ(api_.Get(fmt::format("/internal/tasks/{}/log", key)).Refusal(), "400 invalid task key") << key;
  }
}

TEST_F(TaskViewsTest, TheRegistryHasPisModelsFromItsEndpoints) {
  // The model id in the answer joins endpoint and model: lab and one give lab/one.
  db_.SetSetting("pi_endpoints", json::Raw{R"([{"id": "lab", "models": [{"id": "one"}]}])"});
  const json::Value registry = api_.Get("/internal/agent-registry").JSON();
  EXPECT_THAT(Column(registry["vendors"], "id"), ElementsAre("anthropic", "google", "openai", "pi"));
  EXPECT_THAT(Column(registry["vendors"][3]["models"], "id"), ElementsAre("lab/one"));
  EXPECT_TRUE(registry["model_aliases"]["anthropic"][0].Has("resolves_to"));
  EXPECT_EQ(registry["model_aliases"]["pi"], json::Array());
  EXPECT_THAT(registry["billing_modes"].Strings(), ElementsAre("max", "api"));
}

TEST_F(TaskViewsTest, AnswersWithoutADatabase) {
  // The list, the registry and the log still answer, while the view of one task and the actions
  // are refused with 503. This client does send the token, so the actions get as far as their
  // check for a database.
  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(api.Get("/internal/tasks").Body, "{\"tasks\":[]}\n");
  EXPECT_EQ(api.Get("/internal/agent-registry").JSON()["vendors"][3]["models"], json::Array());
  EXPECT_EQ(api.Get("/internal/tasks/AB-1").Refusal(), "503 no database");
  EXPECT_EQ(api.Get("/internal/tasks/AB-1/log").Status, 200);
  EXPECT_EQ(api.Get("/internal/tasks/AB-1/prediction").Refusal(), "501 prediction not available");
  for (const char* action : {"continue", "cancel", "compact"}) {
    EXPECT_EQ(api.Post(fmt::format("/internal/tasks/AB-1/{}", action)).Refusal(), "503 Database unavailable");
  }
}

}  // namespace
}  // namespace qv::api::tasks
