/*
 * Drives the worker's own routes over the test server and compares statuses, headers and bodies,
 * some of them byte for byte. Each test shapes deps_, the settings or the tables first and then
 * serves, because Register decides from Deps which routes exist and what their handlers hold.
 * Later changes to database rows are seen by a client that is already being served, which several
 * tests use to move from one state to the next.
 */
#include "api/core/routes.h"

#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/core/ready.h"
#include "api/deploys/routes.h"
#include "api/integrations/routes.h"
#include "api/tasks/routes.h"
#include "api/testing.h"
#include "api/workflows/routes.h"
#include "base/regex.h"
#include "base/sync.h"
#include "os/elevation.h"
#include "platform/queue/job.h"
#include "platform/queue/pause.h"
#include "support/daemon.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::api::core {
namespace {

using test::Must;
using ::testing::HasSubstr;
using ::testing::Not;

using CoreRoutesTest = test::RouteTest;

TEST_F(CoreRoutesTest, WithoutADatabaseIsAliveButNotReady) {
  // With a consumer present, the 404 for the status route below can only come from the missing
  // pool.
  deps_.ConsumerRunning = [] { return true; };
  const test::ApiClient api = ServeWithoutDatabase(Register).WithoutToken();
  EXPECT_EQ(api.Get("/health").Body, "{\"status\":\"ok\",\"service\":\"quorvantelisk-worker\"}\n");
  EXPECT_EQ(api.Get("/internal/status").Status, 404);

  const test::ApiResponse ready = api.Get("/ready");
  EXPECT_EQ(ready.Status, 503);
  EXPECT_EQ(ready.Headers.Get("X-Ready-Status"), "not-ready");
  EXPECT_EQ(ready.Headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  // Cuts out the two values that differ between runs, so the rest can be compared exactly. It also
  // fixes their form: a response_time of 12.345 would lose only 12.34, and the 5 left behind would
  // fail the comparison.
  const Regex varying(R"(,"timestamp":"[\d-]{10}T[\d:]{8}\.\d{6}Z"|,"response_time":\d+(\.\d\d?)?)");
  EXPECT_EQ(varying.ReplaceAll(ready.Body, ""),
            R"({"status":"unhealthy","ready":false,"service":"quorvantelisk-worker","checks":[)"
            R"({"name":"database","status":"unhealthy","error":"DATABASE_URL is not set"},)"
            R"({"name":"queue_system","status":"unhealthy","error":"DATABASE_URL is not set"}],)"
            R"("summary":{"total":2,"healthy":0,"unhealthy":2,"degraded":0},"critical_issues":[)"
            R"({"service":"database","error":"DATABASE_URL is not set"},)"
            R"({"service":"queue_system","error":"DATABASE_URL is not set"}]})"
            "\n");
}

// Moves one server through three states: healthy, degraded by failed jobs, and broken. Degraded
// still counts as ready and answers 200, while a queue table that cannot be read answers 503.
TEST_F(CoreRoutesTest, FailingJobsDegradeTheQueueButOnlyABrokenOneIsUnready) {
  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(api.Get("/ready").JSON()["summary"]["healthy"], 2);

  // Two of these three jobs failed, so the failure rate is 2 / 3, rounded to 0.67.
  for (const char* status : {"queued", "exception", "exception"}) {
    db_.Insert("pgqueuer", {{"priority", 1}, {"status", status}, {"entrypoint", queue::kEntrypoint}});
  }
  // A job of another entrypoint must not be counted: total_jobs stays 3 and running_jobs stays 0.
  db_.Insert("pgqueuer", {{"priority", 1}, {"status", "picked"}, {"entrypoint", "other"}});
  const test::ApiResponse degraded = api.Get("/ready");
  EXPECT_EQ(degraded.Status, 200);
  EXPECT_EQ(degraded.Headers.Get("X-Ready-Status"), "ready");
  EXPECT_EQ(degraded.JSON()["checks"][1]["status"], "degraded");
  EXPECT_THAT(
      degraded.Body,
      HasSubstr(R"({"total_jobs":3,"queued_jobs":1,"running_jobs":0,"failed_jobs":2,"failure_rate":0.67})"));

  // Renaming the table breaks the queue check while the database itself still answers, so
  // queue_system is the first critical issue and not the second, as it is when both fail.
  db_.Exec("ALTER TABLE pgqueuer RENAME TO gone");
  const test::ApiResponse broken = api.Get("/ready");
  EXPECT_EQ(broken.Status, 503);
  EXPECT_EQ(broken.JSON()["critical_issues"][0]["service"], "queue_system");
}

TEST(PublicDatabaseAddressTest, NeverShowsAPassword) {
  // The user part may itself contain an @, so it ends at the last one before the host. Password
  // parameters are dropped and others such as sslmode stay; the name is compared after decoding,
  // since %77 is the letter w. Where an @ appears only inside the query, or the text is not a URL,
  // the host cannot be told apart with certainty and the answer is just the word configured.
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://app:secret@db:5432/main", "db:5432/main"},
      {"postgresql+asyncpg://app:se@cret@db/main?sslmode=disable", "db/main?sslmode=disable"},
      {"postgres://app@db/main?password=se@cret&sslmode=require&sslpassword=secret",
       "db/main?sslmode=require"},
      {"postgres://app@db?pass%77ord=secret", "db"},
      {"postgres://db/main?password=se@cret", "configured"},
      {"postgres://db?password=se@cret", "configured"},
      {"host=db password=se@cret", "configured"},
      {"host=db password=x://se@cret", "configured"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(PublicDatabaseAddress(url), shown) << url;
}

TEST_F(CoreRoutesTest, StatusListsRunningAndWaitingTasks) {
  // Served before ConsumerRunning is set, so the route is not registered. Setting it afterwards
  // does not add the route, which is why the client below comes from a second Serve.
  EXPECT_EQ(Serve(Register).Get("/internal/status").Status, 404) << "no consumer";
  deps_.ConsumerRunning = [] { return true; };
  const test::ApiClient api = Serve(Register).WithoutToken();
  // Without a stored mode the answer falls back to autonomous.
  db_.Exec("DELETE FROM settings WHERE key = 'mode'");
  EXPECT_EQ(api.Get("/internal/status").Body,
            R"({"active_tasks":[],"counts":{"active":0,"queued":0},"mode":"autonomous","paused":false,)"
            R"("queued_tasks":[],"worker_running":true})"
            "\n");

  const int64_t active = db_.InsertTask({{"task_key", "A-1"}, {"status", "verifying"}, {"priority", 1}});
  // This task is inserted before the one with priority 4 but must be listed after it, because the
  // waiting tasks are sorted by priority number. It also lies outside the labels, so it is shown
  // as 7.
  db_.InsertTask({{"status", "pending"}, {"priority", 7}});
  db_.InsertTask({{"status", "queued"}, {"priority", 4}});
  // A finished task belongs to neither list, which leaves the counts at one active and two queued.
  db_.InsertTask({{"status", "done"}});
  // The text brings its own quotation marks, and they must not show up in the answered mode.
  db_.SetSetting("mode", R"("interactive")");
  Must(queue::SetPaused(Context::Background(), db_.Pool(), true));

  const json::Value status = api.Get("/internal/status").JSON();
  const json::Object line{{"id", active},
                          {"task_key", "A-1"},
                          {"title", "A task"},
                          {"status", "verifying"},
                          {"priority", "critical"}};
  // Comparing the whole object also catches a field that was added or left out.
  EXPECT_EQ(status["active_tasks"][0], line);
  EXPECT_EQ(status["queued_tasks"][0]["priority"], "low");
  EXPECT_EQ(status["queued_tasks"][1]["priority"], "7");
  EXPECT_EQ(json::Encode(status["counts"]), R"({"active":1,"queued":2})");
  EXPECT_EQ(status["mode"], "interactive");
  EXPECT_EQ(status["paused"], true);
}

TEST_F(CoreRoutesTest, WithTheDatabaseDownOpenRoutesSayOnlyThatItIsUnavailable) {
  // Nothing is expected to listen on a free port, so the pool exists but its connections fail.
  // That differs from a null pool, with which the status route would not be registered at all.
  const std::string port = std::to_string(test::FreePort());
  const auto down = test::OpenPool("postgres://qv_owner:pw@127.0.0.1:" + port + "/qv_data?connect_timeout=5");
  // Deps holds a plain pointer, so the pool in down must live as long as the client is used.
  deps_.Pool = down.get();
  deps_.ConsumerRunning = [] { return true; };
  const test::ApiClient api = Serve([](Router& router, const Deps& deps) {
                                Register(router, deps);
                                tasks::Register(router, deps);
                                workflows::Register(router, deps);
                                integrations::Register(router, deps);
                                deploys::Register(router, deps);
                              }).WithoutToken();
  constexpr std::string_view kDetail = "{\"detail\":\"database unavailable\"}\n";
  const struct {
    std::string_view Route, Body;
  } cases[] = {{"/internal/status", kDetail},
               {"/internal/tasks", kDetail},
               {"/internal/tasks/AB-1", kDetail},
               {"/internal/workflows", kDetail},
               {"/internal/integrations/1/runs", kDetail},
               // The deploy routes answer in their group's form.
               {"/internal/repos/1/deploy", "{\"error\":\"database unavailable\"}\n"}};
  // The task key AB-1 exists nowhere, yet the answer must be 503 and not 404: a failed lookup says
  // nothing about whether the task is there.
  for (const auto& [route, body] : cases) {
    const test::ApiResponse answer = api.Get(route);
    EXPECT_EQ(answer.Status, 503) << route;
    EXPECT_EQ(answer.Body, body) << route;
  }
  const test::ApiResponse ready = api.Get("/ready");
  EXPECT_EQ(ready.Status, 503);
  EXPECT_EQ(ready.JSON()["critical_issues"],
            json::Parse(R"([{"service":"database","error":"database unavailable"},)"
                        R"({"service":"queue_system","error":"database unavailable"}])")
                .value());
  // The connection's user belongs in the log, where the next check looks for it, and not in an
  // answer that needs no token.
  EXPECT_THAT(ready.Body, Not(HasSubstr("qv_owner")));
  EXPECT_THAT(log_.Text(), HasSubstr("user=qv_owner database=qv_data"));
}

TEST_F(CoreRoutesTest, AFailedUpdateCheckIsStillAnAnswer) {
  config_.Set("UPDATE_MANIFEST_URL", test::UnreachableURL());
  const test::ApiClient api = Serve(Register).WithoutToken();
  const test::ApiResponse checked = api.Post("/internal/update/check");
  EXPECT_EQ(checked.Status, 200);
  EXPECT_NE(checked.JSON()["error"].String(), "");
  // The version inside the update status must be the same object that the version route gives.
  EXPECT_EQ(api.Get("/internal/update/status").JSON()["current"], api.Get("/internal/version").JSON());
}

// The outcome depends on the rights the test process runs with, so the expected values follow
// os::IsElevated and the test holds in both cases.
TEST_F(CoreRoutesTest, OnlyAnElevatedWorkerIsReleased) {
  Event released;
  deps_.ReleaseElevation = [&] { released.Set(); };
  config_.SetEnv("QUORVANTELISK_ELEVATION_SCOPE", "admin");
  const test::ApiClient api = Serve(Register);
  const json::Value facts = api.WithoutToken().Get("/internal/elevation").JSON();
  EXPECT_EQ(facts["elevated"], os::IsElevated());
  EXPECT_EQ(facts["scope"], "admin");

  // The token is checked before the handler runs, so this request must leave the event unset even
  // on an elevated worker.
  EXPECT_EQ(api.WithoutToken().Post("/internal/elevation/release").Status, 401);
  EXPECT_FALSE(released.IsSet());
  EXPECT_EQ(api.Post("/internal/elevation/release").Refusal(),
            os::IsElevated() ? R"(202 {"released":true})" : "409 the worker is not elevated");
  EXPECT_EQ(released.IsSet(), os::IsElevated());
}

}  // namespace
}  // namespace qv::api::core
