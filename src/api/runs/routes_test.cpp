/*
 * Reads the run index and the run texts through the served routes, with rows put straight into the
 * database. Run ids count up from 1 in each test, and the expected pages and paths rely on that.
 */
#include "api/runs/routes.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/text.h"

namespace qv::api::runs {
namespace {

class RunsTest : public test::RouteTest {
 protected:
  test::ApiResponse Get(const std::string& rest) const {
    return api_.Get("/internal/tasks/AB-1/runs" + rest);
  }

  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}});
  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(RunsTest, TheIndexPagesBackwardsByTwenty) {
  // With no runs, the answer echoes the default bound.
  EXPECT_EQ(Get("").JSON()["next_before_id"], INT64_MAX);
  // The task gets runs 1 to 25. The next insert, run 26, belongs to another task, so the first
  // page must start at 25.
  db_.Exec("INSERT INTO task_runs (task_id) SELECT $1 FROM generate_series(1, 25)", task_);
  db_.Insert("task_runs", {{"task_id", db_.InsertTask()}});

  const json::Value first = Get("").JSON();
  EXPECT_EQ(first["runs"][0]["run_id"], 25);
  EXPECT_EQ(first["has_more"], true);
  // Twenty runs from 25 down to 6; asking below 6 then leaves 5 to 1.
  EXPECT_EQ(first["next_before_id"], 6);
  const json::Value second = Get("?before_id=6").JSON();
  EXPECT_EQ(second["runs"].Items().size(), 5U);
  EXPECT_EQ(second["has_more"], false);
  EXPECT_EQ(Get("?before_id=1").JSON(),
            (json::Object{{"runs", json::Array()}, {"next_before_id", 1}, {"has_more", false}}));
}

TEST_F(RunsTest, AReaderFollowsThePointersUntilTheSourceChanges) {
  // Each "é" takes two bytes in UTF-8, so a `next_offset` of 8000 shows that offsets count
  // characters: in bytes the page would end at 16000.
  db_.Insert("task_runs",
             {{"task_id", task_}, {"claude_output", Repeat("é", 8000) + "end"}, {"error_log", "boom"}});
  const json::Value entry = Get("").JSON()["runs"][0];
  EXPECT_EQ(api_.Get(entry["error"].String()).JSON()["text"], "boom");
  const json::Value page = api_.Get(entry["output"].String()).JSON();
  EXPECT_EQ(page["next_offset"], 8000);

  // Carries the version of the first page, so the same URL works before the update and is refused
  // after it.
  const std::string next = "/1/material?offset=8000&source_version=" + page["source_version"].String();
  EXPECT_EQ(Get(next).JSON()["text"], "end");
  db_.Exec("UPDATE task_runs SET claude_output = 'other'");
  EXPECT_EQ(Get(next).Refusal(), "409 source changed; restart bounded read");
}

TEST_F(RunsTest, RefusesBadBoundsForeignRunsAndAMissingDatabase) {
  db_.Insert("task_runs", {{"task_id", task_}});
  // Run 2 exists but under another task, so asking for it through AB-1 has to give 404.
  db_.Insert("task_runs", {{"task_id", db_.InsertTask()}});
  for (const char* rest : {"?before_id=0", "?before_id=x"}) {
    EXPECT_EQ(Get(rest).Refusal(), "400 invalid before_id");
  }
  // Bad ids, bounds just outside the range and an unknown field are all refused with 400, before
  // the database is read.
  for (const char* rest : {"/0/material", "/x/material", "/1/material?limit=0", "/1/material?limit=8001",
                           "/1/material?offset=-1", "/1/material?offset=1000000001",
                           "/1/material?event_id=-1", "/1/material?event_id=x", "/1/material?field=plan"}) {
    EXPECT_EQ(Get(rest).Refusal(), "400 invalid run material bounds or field") << rest;
  }
  // These are well formed and fail only at the read. quality_check passes as a field name, unlike
  // plan above, but run 1 has nothing to show for it.
  for (const char* rest : {"/2/material", "/99999999999/material", "/1/material?field=quality_check"}) {
    EXPECT_EQ(Get(rest).Refusal(), "404 run material not found in this task") << rest;
  }
  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(api.Get("/internal/tasks/AB-1/runs").Refusal(), "503 run material unavailable");
  EXPECT_EQ(api.Get("/internal/tasks/AB-1/runs/1/material").Refusal(), "503 run material unavailable");
}

}  // namespace
}  // namespace qv::api::runs
