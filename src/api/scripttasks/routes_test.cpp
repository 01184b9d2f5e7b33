#include "api/scripttasks/routes.h"

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::api::scripttasks {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class ScriptTasksUnixTest : public test::RouteTest {
 protected:
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(ScriptTasksUnixTest, ListsRunsAndShowsTheLogWithoutTheSecret) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  const test::TempDir dir;
  dir.Write("key.txt", "has s3cr3t-value\n");
  const int64_t repo = db_.InsertRepo({{"name", "app"}, {"provider", "local"}, {"gitea_url", dir.Path()}});
  db_.InsertTask({{"task_key", "S:1"},
                  {"task_type", "script"},
                  {"repo_id", repo},
                  {"description", "<p>grep s3cr3t-value key.txt</p>"}});

  const json::Value listed = api_.WithoutToken().Get("/internal/script-tasks").JSON()["tasks"][0];
  EXPECT_EQ(listed["command"], "grep [global/TOKEN] key.txt");
  EXPECT_EQ(listed["can_run"], true);
  EXPECT_EQ(api_.Get("/internal/script-tasks/S:1/log").Refusal(),
            "404 no log file yet — run the script once and it appears at " +
                config_.Root().Path("logs/script-S-1.log"));

  const std::vector<json::Value> events = api_.Post("/internal/script-tasks/%20S:1/run").Events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[0]["task_key"], "S:1");
  EXPECT_EQ(events[0]["repo"], "app");
  EXPECT_EQ(events[0]["command"], listed["command"]);
  EXPECT_EQ(events[1]["text"], "has [global/TOKEN]");
  EXPECT_EQ(events.back()["ok"], true);

  EXPECT_THAT(api_.Get("/internal/script-tasks/S:1/log").JSON()["content"].String(),
              AllOf(HasSubstr("has [global/TOKEN]\n"), Not(HasSubstr("s3cr3t"))));
  EXPECT_EQ(api_.WithoutToken().Get("/internal/script-tasks/S:1/log").Status, 401);
}

TEST_F(ScriptTasksUnixTest, RefusesWhatIsNoRunnableScript) {
  EXPECT_EQ(api_.Get("/internal/script-tasks").Body, "{\"tasks\":[]}\n");
  db_.InsertTask({{"task_key", "S-1"}, {"task_type", "script"}});
  db_.InsertTask({{"task_key", "C-1"}, {"description", "true"}});
  EXPECT_EQ(api_.Post("/internal/script-tasks/S-1/run").Refusal(),
            "400 This script task has no command — put the shell command in its description.");
  EXPECT_EQ(api_.Post("/internal/script-tasks/C-1/run").Refusal(), "404 no script task with key C-1");
  EXPECT_EQ(api_.Post("/internal/script-tasks/%20/run").Refusal(), "400 missing task key");

  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(api.Get("/internal/script-tasks").Refusal(), "500 database unavailable");
  EXPECT_EQ(api.Get("/internal/script-tasks/S-1/log").Refusal(), "500 database unavailable");
}

}  // namespace
}  // namespace qv::api::scripttasks
