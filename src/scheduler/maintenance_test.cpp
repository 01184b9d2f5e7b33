/*
 * Runs the maintenance bodies against a test database and checks the rows they leave, the text
 * they return and the messages they send. The SQL compares with the database's NOW(), so rows are
 * aged by real time while the fake clock serves only the context. Ages lie just to either side of
 * a limit, to pin it down. Tests fill in services after the environment is built and rely on it to
 * see them.
 */
#include "scheduler/maintenance.h"

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/log_capture.h"

namespace qv::scheduler {
namespace {

using test::IsOkAnd;
using ::testing::ElementsAre;

class MaintenanceTest : public ::testing::Test {
 protected:
  // A task that has been in `status` for `idle`, and holds a lock of its own.
  int64_t AddTask(std::string_view key, std::string_view status, Duration idle,
                  std::string_view job = "") const {
    // The lock is already due to expire, which plays no part here: the sweeps judge a lock by the
    // tasks that share its key.
    db_.Exec("INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ($1, $1, NOW())", key);
    return db_.InsertTask({{"task_key", key},
                           {"repo_id", repo_},
                           {"status", status},
                           {"queue_job_id", job},
                           {"updated_at", Clock::System().Now() - idle}});
  }

  // Returns the id as text, the form in which a task stores it. `silent` is the age of the last
  // heartbeat.
  std::string AddJob(std::string_view status, Duration silent) const {
    return db_.Get<std::string>(R"(INSERT INTO pgqueuer (priority, status, entrypoint, heartbeat)
                                   VALUES (0, $1, 'quorvantelisk-tasks', NOW() - $2) RETURNING id::text)",
                                status, silent);
  }

  // Ordered by id, so the statuses come in the order in which the tasks were added.
  std::vector<std::string> Statuses() const {
    return db_.All<std::string>("SELECT status FROM tasks ORDER BY id");
  }
  std::vector<std::string> Locks() const {
    return db_.All<std::string>("SELECT task_key FROM repo_locks ORDER BY 1");
  }

  test::LogCapture log_;
  test::Database db_;
  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
  // Tasks here go stale after 20 minutes, while the reaper still waits its minimum of 60.
  const int64_t repo_ = db_.InsertRepo({{"name", "shop"}, {"timeout_minutes", 20}});
  std::vector<std::string> sent_;
  bool delivers_ = true;
  Services services_{.SendText = [this](const Context&, std::string_view text) {
    // Recorded even when delivery is set to fail, so `sent_` counts attempts.
    sent_.emplace_back(text);
    return delivers_;
  }};
  const Environment env_{db_.Pool(), log_.Logger(), services_};
};

TEST_F(MaintenanceTest, StaleTasksAreResetUnlessTheirClaimLives) {
  // Past the 20 minutes, and its claim is dead because the heartbeat is older than 10 minutes. A-2
  // differs only in a heartbeat of 9 minutes, which saves it.
  AddTask("A-1", "running", 21min, AddJob("picked", 11min));
  AddTask("A-2", "running", 21min, AddJob("picked", 9min));
  // An id that is not a number matches no job and must not make the query fail.
  AddTask("A-3", "verifying", 21min, "2x");
  AddTask("A-4", "running", 19min);
  EXPECT_THAT(RunStaleTaskRecovery(ctx_, env_), IsOkAnd("Recovered 2 stale tasks"));
  EXPECT_THAT(Statuses(), ElementsAre("pending", "running", "pending", "running"));
  EXPECT_THAT(Locks(), ElementsAre("A-2", "A-4"));
  EXPECT_THAT(
      sent_, ElementsAre("🔄 *Stale Task Recovery*\n\nRecovered 2 stale tasks:\n• A-1 (shop)\n• A-3 (shop)"));
  // The reset tasks are pending now, and the other two are still protected by a heartbeat or by
  // their age.
  EXPECT_THAT(RunStaleTaskRecovery(ctx_, env_), IsOkAnd("No stale tasks"));
}

TEST_F(MaintenanceTest, TheReaperWaitsAnHourAndSparesTheLockOfANamesake) {
  AddTask("A-1", "running", 61min);
  AddTask("A-2", "running", 59min);
  // Not a running status, so the task is left alone, yet its live claim keeps the lock.
  AddTask("A-3", "test", 61min, AddJob("picked", 0s));
  // Shares its key with the running A-2 of the other repository. This one is done, but the lock
  // has to stay for the other.
  db_.InsertTask({{"task_key", "A-2"}, {"repo_id", db_.InsertRepo()}, {"status", "done"}});
  EXPECT_OK(RunOrphanReaper(ctx_, env_));
  EXPECT_THAT(Statuses(), ElementsAre("failed", "running", "test", "done"));
  EXPECT_THAT(Locks(), ElementsAre("A-2", "A-3"));
}

TEST_F(MaintenanceTest, StrandedTasksAreEnqueuedUnlessTheyMovedOn) {
  EXPECT_THAT(RunQueuedTaskRecovery(ctx_, env_), IsOkAnd("No enqueue bridge"));
  // Stranded, since no job has this id. A-3 has a waiting job, which counts whatever its
  // heartbeat, and A-4 is under the limit of 5 minutes.
  AddTask("A-1", "queued", 6min, "77");
  AddTask("A-2", "queued", 6min);
  AddTask("A-3", "queued", 6min, AddJob("queued", 1h));
  AddTask("A-4", "queued", 4min);
  services_.EnqueueViaWeb = [&](const Context&, int64_t) {
    // Runs while A-1 is being enqueued, after both tasks were found. The reset of A-2 then matches
    // no row, hence 1 of 2.
    db_.Exec("UPDATE tasks SET status = 'cancelled' WHERE task_key = 'A-2'");
    return true;
  };
  EXPECT_THAT(RunQueuedTaskRecovery(ctx_, env_), IsOkAnd("Re-enqueued 1 of 2 stranded queued tasks"));
  EXPECT_THAT(Statuses(), ElementsAre("pending", "cancelled", "queued", "queued"));
}

TEST_F(MaintenanceTest, RetentionDeletesOnlyWhatIsOldAndFinished) {
  // Days 31 to 5031 are past the default of 30, which makes 5001 rows: one full batch and one more
  // row. Day 30 is left out because it would sit on the limit.
  db_.Exec(R"(INSERT INTO pgqueuer_log (job_id, status, priority, entrypoint, created)
              SELECT n, 'picked', 0, '', NOW() - make_interval(days => n) FROM generate_series(29, 5031) n
              WHERE n <> 30)");
  // Three owners (a finished task, a running one and none) times two event types make six rows.
  // Only the 'log' events of the finished task and of no task may go, hence the 2 at the end.
  db_.Exec(R"(INSERT INTO task_events (task_id, event_type, created_at)
              SELECT task, type, NOW() - INTERVAL '15 days'
              FROM unnest(ARRAY[$1::int, $2::int, NULL]) task, unnest(ARRAY['log', 'quality_check']) type)",
           AddTask("A-1", "done", 0s), AddTask("A-2", "running", 0s));
  EXPECT_EQ(RunRetentionSweep(ctx_, env_), "Retention sweep: pgqueuer_log -5001, schedule_runs -0");
  // Zero switches a part off. Task events are off by default, so nothing is left to do.
  db_.SetSetting("pgqueuer_log_retention_days", 0);
  db_.SetSetting("schedule_run_keep", 0);
  EXPECT_EQ(RunRetentionSweep(ctx_, env_), "Retention disabled");
  db_.SetSetting("task_events_retention_days", 14);
  EXPECT_EQ(RunRetentionSweep(ctx_, env_), "Retention sweep: task_events -2");
}

TEST_F(MaintenanceTest, ANewBuildIsAnnouncedUntilTheNoticeGetsThrough) {
  test::HttpFake site;
  site.On("GET /m.json", 200,
          R"({"ci_tag":"300-abc","files":{"linux-amd64":{"name":"a.zip","sha256":"ff","size":5}}})");
  const test::ScopedConfig config{{"UPDATE_MANIFEST_URL", site.URL("/m.json")}};
  const version::Info running{.Build = 267, .OS = "linux", .Arch = "amd64"};
  const std::string found = "update check: latest build 300 (300-abc), running build 267";
  // The first notice fails and is not marked, the second gets through, and the third check stays
  // silent. That makes two attempts in all.
  delivers_ = false;
  EXPECT_EQ(RunUpdateCheck(ctx_, env_, running), found);
  delivers_ = true;
  EXPECT_EQ(RunUpdateCheck(ctx_, env_, running), found + " — operator notified");
  EXPECT_EQ(RunUpdateCheck(ctx_, env_, running), found);
  EXPECT_EQ(sent_.size(), 2U);
}

TEST_F(MaintenanceTest, JobsOfOtherAreasExistOnlyWhenSupplied) {
  // The three recoveries, the update check and the retention sweep need no optional service to be
  // listed.
  EXPECT_EQ(MaintenanceJobs(ctx_, env_).size(), 5U);
  services_.RunBackfill = [](const Context&) { return BackfillCounts{3, 2, 1}; };
  services_.Kelm.MemoryArchive = [](const Context&) { return 4; };
  const std::vector<Job> jobs = MaintenanceJobs(ctx_, env_);
  ASSERT_EQ(jobs.size(), 7U);
  // The supplied jobs follow the five fixed ones in the order in which MaintenanceJobs adds them.
  EXPECT_THAT(jobs[5].Body(ctx_), IsOkAnd("3 run(s) read, 2 author row(s), 1 reviewer row(s)"));
  EXPECT_THAT(jobs[6].Body(ctx_), IsOkAnd("Archived 4 stale memories"));
}

}  // namespace
}  // namespace qv::scheduler
