/*
 * Runs the schedule and job routes against a real scheduler on a fake clock and a test database.
 * Changes made through the API are checked on both sides, in the stored schedule and in the
 * scheduler's job list. Other cases cover refusals, missing dependencies, and the run history with
 * its result files, where secrets must be masked and only plain files inside the task's folder may
 * be served.
 */
#include "api/schedules/routes.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "scheduler/scheduler.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "vault/testing.h"

namespace qv::api::schedules {
namespace {

using ::testing::StartsWith;

class SchedulesTest : public test::RouteTest {
 protected:
  // The scheduler has to be in `deps_` before Serve, since Register adds no routes without one.
  test::ApiClient Start() {
    scheduler_.Start(Context::Background(clock_));
    deps_.Sched = &scheduler_;
    return Serve(Register, Context::Background(clock_));
  }

  json::Value Listed() const { return api_.Get("/internal/schedules").JSON()["schedules"][0]; }

  // Members are built in this order, and Start, which fills `api_`, uses the clock and the
  // scheduler, so `api_` has to stay last.
  test::FakeClock clock_;  // Monday, 2 March 2026, noon.
  scheduler::Scheduler scheduler_{db_.Pool(), log_.Logger()};
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}, {"title", "Report"}});
  const test::ApiClient api_ = Start();
};

TEST_F(SchedulesTest, ChangesReachTheSchedulerAtOnce) {
  // The blanks around the expression must not matter. Tuesday 09:00 in Berlin is 08:00 UTC,
  // because on 3 March the city is still on winter time, one hour ahead.
  const json::Object body{
      {"name", "Nightly"}, {"cron_expr", " tue 09:00 "}, {"timezone", "Europe/Berlin"}, {"task_id", task_}};
  EXPECT_EQ(api_.Post("/internal/schedules", json::Encode(body)).JSON(),
            json::Value(json::Object{{"id", 1},
                                     {"description", "Tue at 09:00 Europe/Berlin"},
                                     {"next_run_at", "2026-03-03T08:00:00+00:00"}}));
  // The job must be in the list right after the POST, without a restart of the scheduler. It is
  // the newest and so the last one.
  EXPECT_EQ(json::Encode(api_.Get("/internal/jobs").JSON().Items().back()),
            R"({"group":"schedule","is_running":false,"log":"","name":"schedule:1",)"
            R"("next_time":"2026-03-03T08:00:00+00:00","prev_time":null,)"
            R"("schedule":"Nightly — Tue at 09:00 Europe/Berlin"})");

  EXPECT_EQ(api_.Post("/internal/schedules/1/run").Body, "{\"id\":1,\"status\":\"fired\"}\n");
  // The POST answers without waiting for the run, so its row may appear a little later.
  ASSERT_TRUE(test::Eventually([&] { return db_.Count("schedule_runs") == 1; }));

  // The unknown key "x" is ignored and must be missing from the updated names.
  const json::Value patched =
      api_.Patch("/internal/schedules/1", R"({"enabled":false,"x":1,"cron_expr":"every 2h"})").JSON();
  EXPECT_EQ(json::Encode(patched["updated"]), R"(["cron_expr","enabled","id"])");
  // A disabled schedule keeps its expression and its last run but has no next run.
  EXPECT_EQ(json::Encode(Listed()),
            R"({"cron_expr":"every 2h","description":"every 2 hours","enabled":false,"id":1,)"
            R"("last_run_at":"2026-03-02T12:00:00+00:00","name":"Nightly","next_run_at":null,"task_id":1,)"
            R"("task_key":"AB-1","task_status":"pending","task_title":"Report","timezone":"Europe/Berlin"})");
  // Disabling also took the job out of the scheduler, so the schedule can no longer be fired by
  // hand.
  EXPECT_EQ(api_.Post("/internal/schedules/1/run").Refusal(), "404 schedule 1 not registered (enabled?)");

  // Written by SQL, past the check that the API makes on an expression. The list must still answer
  // and put the error into the description.
  db_.Exec("UPDATE schedules SET cron_expr = 'never', enabled = true");
  EXPECT_THAT(Listed()["description"].String(), StartsWith("invalid: invalid schedule \"never\""));
  EXPECT_EQ(api_.Delete("/internal/schedules/1").Body, "{\"deleted\":true,\"id\":1}\n");
  EXPECT_EQ(api_.Get("/internal/schedules").Body, "{\"schedules\":[]}\n");
}

// Answer is the start of the expected refusal: the status, then as much of the message as the case
// pins.
struct Refused {
  std::string_view Method, Path, Body, Answer;
};

TEST_F(SchedulesTest, RefusesBadRequests) {
  db_.Insert("schedules", {{"name", "s"}, {"task_id", task_}});
  // Schedule 1 exists, so its PATCH cases fail on the body and not on the id. The key "id = 2,
  // name" must be treated as an unknown field and never reach the SQL as a column. A body without
  // a task id is looked up as task 0.
  const Refused cases[] = {
      {"POST", "jobs/run", "", "422 invalid body"},
      {"POST", "jobs/run", R"({"name":"x"})", "404 Job not found: x"},
      {"POST", "jobs/stop", R"({"name":"orphan_reaper"})", "409 Job not running or not found: orphan_reaper"},
      {"POST", "schedules", R"({"task_id":"1"})", "422 invalid body"},
      {"POST", "schedules", R"({"cron_expr":"x","timezone":"LOCAL"})", "400 invalid timezone \"Local\""},
      {"POST", "schedules", R"({"cron_expr":"@daily"})", "400 task 0 not found"},
      {"PATCH", "schedules/x", "{}", "422 id must be an integer"},
      {"PATCH", "schedules/1", "[]", "422 invalid body"},
      {"PATCH", "schedules/1", R"({"id = 2, name":"x"})", "400 no fields to update"},
      {"PATCH", "schedules/1", R"({"cron_expr":5})", "400 cron_expr must be a string"},
      {"PATCH", "schedules/1", R"({"cron_expr":"9:5"})", "400 invalid schedule \"9:5\""},
      {"PATCH", "schedules/1", R"({"timezone":"Mars"})", "400 invalid timezone \"Mars\""},
      {"PATCH", "schedules/1", R"({"task_id":99})", "500 "},
      {"PATCH", "schedules/9999999999", R"({"name":"x"})", "404 schedule 9999999999 not found"},
      {"DELETE", "schedules/x", "", "422 id must be an integer"},
      {"DELETE", "schedules/2", "", "404 schedule 2 not found"},
      {"GET", "schedules/x/runs", "", "422 id must be an integer"},
      {"GET", "schedules/1/runs/x/result", "", "422 id and run must be integers"},
      {"GET", "schedules/1/runs/5/result", "", "404 run 5 not found"},
  };
  for (const auto& [method, path, body, answer] : cases) {
    const std::string target = "/internal/" + std::string(path);
    EXPECT_THAT(api_.Call(method, target, body).Refusal(), StartsWith(answer)) << path << ' ' << body;
    // Open routes end here. Each other route must refuse the same call with 401 once the token is
    // gone, whatever is wrong with its body.
    if (method == "GET") continue;
    EXPECT_EQ(api_.WithoutToken().Call(method, target, body).Status, 401) << path;
  }
}

TEST_F(SchedulesTest, NeedsADatabaseAndAScheduler) {
  // The scheduler is still set, so the routes exist and each handler has to report the missing
  // database itself.
  const test::ApiClient api = ServeWithoutDatabase(Register);
  for (const auto& answer :
       {api.Get("/internal/schedules"), api.Post("/internal/schedules", R"({"cron_expr":"@daily"})"),
        api.Patch("/internal/schedules/1", R"({"name":"x"})"), api.Delete("/internal/schedules/1"),
        api.Get("/internal/schedules/1/runs"), api.Get("/internal/schedules/1/runs/1/result")}) {
    EXPECT_EQ(answer.Refusal(), "503 Database unavailable");
  }
  // Now no route is registered at all, so the 404 comes from the router and not from a handler.
  deps_.Sched = nullptr;
  EXPECT_EQ(Serve(Register).Get("/internal/jobs").Status, 404);
}

TEST_F(SchedulesTest, ServesRunsInPagesWithSecretsAndPathsHidden) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  db_.Insert("schedules", {{"name", "s"}, {"task_id", task_}});
  // These become runs 1 to 3: a path that climbs out of the task's folder, a folder without a
  // result and one with a result.
  for (std::string_view dir : {"runs/../../x", "runs/empty", "runs/full"}) {
    db_.Insert("schedule_runs", {{"schedule_id", 1},
                                 {"task_id", task_},
                                 {"result_dir", dir},
                                 {"summary", "s3cr3t-value in " + config_.Root().Path()}});
  }
  // A limit of 500 is cut to 100. Runs are listed newest first, 3, 2, 1, so an offset of 1 starts
  // at run 2.
  const json::Value page = api_.Get("/internal/schedules/1/runs?limit=500&offset=1").JSON();
  EXPECT_EQ(page["limit"].Int(), 100);
  EXPECT_EQ(page["total"].Int(), 3);
  EXPECT_EQ(page["runs"][0]["id"].Int(), 2);
  // Both the secret's value and the root path were stored in clear and have to be replaced on the
  // way out.
  EXPECT_EQ(page["runs"][0]["summary"].String(), "[global/TOKEN] in [Agent-Root]");
  EXPECT_EQ(api_.Get("/internal/schedules/1/runs?limit=0").JSON()["limit"].Int(), 20);

  // The content is cut at 204800 characters. After 204794 dots six remain, which take "[globa"
  // from the mask "[global/TOKEN]". The secret is thus masked before the cut; the other way round,
  // the first six characters of its value would show.
  const std::string filler(204800 - 6, '.');
  config_.Set("SKILL_WORK_DIR", "results");
  config_.Root().Write("results/AB-1/runs/full/RESULT.md", filler + "s3cr3t-value");
  EXPECT_EQ(Tail(api_.Get("/internal/schedules/1/runs/3/result").JSON()["content"].String(), 7), ".[globa");
  EXPECT_EQ(api_.Get("/internal/schedules/1/runs/2/result").Refusal(), "404 run has no RESULT.md");
  // From results/AB-1, the path runs/../../x leads to results/x, outside the task's folder, so it
  // is not accepted as a result folder.
  EXPECT_EQ(api_.Get("/internal/schedules/1/runs/1/result").Refusal(), "404 run has no result folder");
  // Run 3 exists but belongs to schedule 1, so it must not be found under another schedule.
  EXPECT_EQ(api_.Get("/internal/schedules/2/runs/3/result").Refusal(), "404 run 3 not found");
}

// The run folders lie in the task's result folder, which its agent writes.
using SchedulesUnixTest = SchedulesTest;

// A run's agent can put anything into its folder, so the route may serve only a regular file that
// is reached without following a link. Run 1 is the plain case; the other three try a linked file,
// a linked folder and a pipe.
TEST_F(SchedulesUnixTest, ServesOnlyARegularResultReachedWithoutALink) {
  config_.Set("SKILL_WORK_DIR", "results");
  const std::string env = config_.Root().Write(".env", "INTERNAL_API_TOKEN=tok-123");
  config_.Root().Write("state/RESULT.md", "from the state folder");
  config_.Root().Write("results/AB-1/runs/plain/RESULT.md", "the run's result");
  config_.Root().Mkdir("results/AB-1/runs/linked");
  ASSERT_OK(os::Symlink(env, config_.Root().Path("results/AB-1/runs/linked/RESULT.md")));
  // Here the file is a regular one and the link is the folder above it, so a check on the last
  // path component alone would miss it.
  ASSERT_OK(os::Symlink(config_.Root().Path("state"), config_.Root().Path("results/AB-1/runs/moved")));
  config_.Root().Mkdir("results/AB-1/runs/pipe");
  // Opening a pipe for reading normally blocks until a writer comes, so a careless read would hang
  // the request here instead of failing it.
  ASSERT_EQ(test::Must(proc::Run(Context::Background(),
                                 {"mkfifo", config_.Root().Path("results/AB-1/runs/pipe/RESULT.md")}))
                .ExitCode,
            0);
  db_.Insert("schedules", {{"name", "s"}, {"task_id", task_}});
  // The order gives the run ids 1 to 4 used in the requests below.
  for (std::string_view dir : {"runs/plain", "runs/linked", "runs/moved", "runs/pipe"}) {
    db_.Insert("schedule_runs", {{"schedule_id", 1}, {"task_id", task_}, {"result_dir", dir}});
  }

  EXPECT_EQ(api_.Get("/internal/schedules/1/runs/1/result").JSON()["content"].String(), "the run's result");
  // Links and pipes get the same answer as a missing file, which tells the caller nothing about
  // what lies there.
  for (int run = 2; run <= 4; ++run) {
    EXPECT_EQ(api_.Get(fmt::format("/internal/schedules/1/runs/{}/result", run)).Refusal(),
              "404 run has no RESULT.md")
        << run;
  }
}

}  // namespace
}  // namespace qv::api::schedules
