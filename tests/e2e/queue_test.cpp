#include "desktop/link/queue.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cluster.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Eventually;
using test::Must;

// Without runners, a job ends as soon as its task has been read.
config::Values WithoutRunners(config::Values settings = {}) {
  settings["GO_LIGHT_TASKS"] = "false";
  return settings;
}

void AddJobs(db::Execer& db, int count) {
  Must(db.Exec(Context::Background(), R"(
      INSERT INTO pgqueuer (priority, status, entrypoint, payload)
      SELECT 0, 'queued', 'quorvantelisk-tasks', convert_to('{"taskId":' || n || ',"claudeMode":"max"}', 'UTF8')
      FROM generate_series(1, $1::int) n)",
               count));
}

// The limit stays below the periodic poll, which must not be what finds the jobs.
bool Finishes(db::Execer& db, int64_t jobs) {
  constexpr std::string_view kFinished =
      "SELECT count(DISTINCT job_id) FROM pgqueuer_log WHERE status <> 'picked'";
  return Eventually(
      [&] { return db.QueryOne<int64_t>(Context::Background(), kFinished).value_or(0) == jobs; }, 25s);
}

TEST(QueueTest, TwoWorkersTakeEachJobExactlyOnce) {
  const test::Database db;
  const test::Worker first({.Shared = &db, .Settings = WithoutRunners()});
  const test::Worker second({.Shared = &db, .Settings = WithoutRunners()});
  AddJobs(db.Pool(), 500);
  ASSERT_TRUE(Finishes(db.Pool(), 500));
  EXPECT_EQ(db.Count("pgqueuer_log WHERE status = 'picked'"), 500);
  EXPECT_EQ(db.Count("pgqueuer_log"), 1000);
  EXPECT_EQ(db.Get("SELECT count(DISTINCT traceback->'additional_context') FROM pgqueuer_log"), 2);
}

TEST(QueueTest, AKilledWorkersJobsAreReclaimed) {
  test::Worker worker({.Settings = WithoutRunners()});
  const test::Database& db = worker.DB();
  {
    // The lock holds the executors at their first step.
    db::Tx blocker = Must(db.Pool().Begin(Context::Background()));
    Must(blocker.Exec(Context::Background(), "LOCK tasks"));
    AddJobs(db.Pool(), 2);
    ASSERT_TRUE(Eventually([&] { return db.Count("pgqueuer WHERE status = 'picked'") == 2; }));
    worker.Kill();
  }
  db.Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds'");
  worker.Start();
  EXPECT_TRUE(Finishes(db.Pool(), 2));
  worker.AwaitLog("Reclaimed orphaned queue jobs left by a stopped worker\" count=2");
}

TEST(QueueUnixTest, NoJobIsLostToADatabaseRestart) {
  const test::Cluster cluster;
  test::Worker worker({.WithDatabase = false, .Settings = WithoutRunners({{"DATABASE_URL", cluster.URL()}})});
  const auto pool = test::OpenPool(cluster.URL());
  cluster.Restart();
  AddJobs(*pool, 3);
  EXPECT_TRUE(Finishes(*pool, 3));
  AddJobs(*pool, 3);
  EXPECT_TRUE(Finishes(*pool, 6));
  EXPECT_EQ(worker.Stop(), 0);
}

// The dashboard's pause, sent as the operator's page sends it and as the tray's link does, holds the worker's
// queue until the resume.
TEST(QueueUnixTest, APauseThroughTheDashboardHoldsTheWorkersQueue) {
  test::Worker worker({.WithWeb = true, .Settings = WithoutRunners()});
  const test::GitRepo repo = test::GitRepo::Create();
  const int64_t repo_id = worker.AddRepo(repo);
  const link::LocalApiTarget tray{.Port = static_cast<uint16_t>(worker.WebPort()),
                                  .Token = std::string(test::Worker::kToken)};
  const auto pause = [&](bool by_tray, bool paused) {
    if (by_tray) return static_cast<bool>(link::PostQueuePause(Context::Background(), tray, paused));
    return worker.Web()
               .Post("/api/queue/pause", paused ? R"({"action":"pause"})" : R"({"action":"resume"})")
               .Status == 200;
  };
  const auto times_paused = [&] {
    const std::string log = worker.Log();
    int count = 0;
    for (size_t at = 0; (at = log.find("Dispatching paused", at)) != std::string::npos; ++at) ++count;
    return count;
  };

  for (const bool by_tray : {false, true}) {
    SCOPED_TRACE(by_tray ? "the tray" : "the dashboard");
    const int before = times_paused();
    ASSERT_TRUE(pause(by_tray, true));
    EXPECT_TRUE(worker.Api().Get("/internal/status").JSON()["paused"].Bool());
    EXPECT_TRUE(Must(link::FetchQueueStatus(Context::Background(), tray)).Paused);

    const test::FiledTask task = worker.Submit({{"repo_id", repo_id}});
    ASSERT_TRUE(Eventually([&] { return times_paused() > before; })) << worker.Log();
    EXPECT_EQ(worker.DB().Count("pgqueuer WHERE status = 'queued'"), 1);

    ASSERT_TRUE(pause(by_tray, false));
    EXPECT_FALSE(worker.Api().Get("/internal/status").JSON()["paused"].Bool());
    worker.AwaitLog(fmt::format("msg=\"Processing job\" job={} task_id={}", by_tray ? 2 : 1, task.ID));
  }
  EXPECT_EQ(worker.Stop(), 0);
}

TEST(ScheduleUnixTest, FiresItsTaskThroughTheDashboardAndRecordsTheRun) {
  test::Worker worker({.WithWeb = true, .Settings = WithoutRunners()});
  const test::ApiClient api = worker.Api();
  const test::GitRepo repo = test::GitRepo::Create();
  const test::FiledTask task = worker.FileTask({{"repo_id", worker.AddRepo(repo)}});
  const json::Object schedule{{"name", "Nightly"}, {"cron_expr", "every 6h"}, {"task_id", task.ID}};
  ASSERT_EQ(api.Post("/internal/schedules", json::Encode(schedule)).Status, 200);
  ASSERT_EQ(api.Post("/internal/schedules/1/run").Status, 200);

  const auto outcome = [&] { return api.Get("/internal/jobs").JSON().Items().back()["log"].String(); };
  ASSERT_TRUE(Eventually([&] { return !outcome().empty(); }));
  EXPECT_EQ(outcome(), "fired schedule 1 → task " + task.Key + " (enqueued=True)");
  worker.AwaitLog(fmt::format("msg=\"Processing job\" job=1 task_id={}", task.ID));
  const json::Value history = api.Get("/internal/schedules/1/runs").JSON();
  EXPECT_EQ(history["total"].Int(), 1);
  EXPECT_EQ(history["runs"][0]["task_id"].Int(), task.ID);
  EXPECT_EQ(worker.Stop(), 0);
}

}  // namespace
}  // namespace qv
