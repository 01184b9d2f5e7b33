/*
 * Runs schedules against a test database and a temporary folder, from the fire through the copy of
 * the results to the pruning of old runs. The fixture binds one schedule to the running task AB-1,
 * whose result folder is results/AB-1. Open starts a run at a fixed time and Finish closes the
 * newest open one as a success, which makes the names of run folders predictable. Ids count from 1
 * in each test, and the expected texts and names rely on that.
 */
#include "scheduler/schedules.h"

#include <gtest/gtest.h>

#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "scheduler/runs.h"
#include "scheduler/scheduler.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::scheduler {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class SchedulesTest : public ::testing::Test {
 protected:
  std::string Fire() const { return Must(FireSchedule(ctx_, {db_.Pool(), log_.Logger(), services_}, id_)); }
  std::optional<FinishedRun> Finish() const {
    return Must(FinishRun(ctx_, &db_.Pool(), task_, "AB-1", "success"));
  }
  // The fire time is one day after the epoch, so the first name tried for the run's folder is
  // "runs/19700102T000000Z".
  int64_t Open() const { return Must(OpenRun(ctx_, db_.Pool(), id_, task_, Time(24h))); }
  bool InResults(std::string_view name) const {
    return config_.Root().Exists("results/AB-1/" + std::string(name));
  }

  test::LogCapture log_;
  test::ScopedConfig config_{{"SKILL_WORK_DIR", "results"}};
  test::Database db_;
  const Context ctx_ = Context::Background();
  Services services_;
  // Members are initialised in the order of declaration: the task needs `db_`, and the schedule
  // below needs the task's id.
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}, {"status", "running"}});
  const int64_t id_ = db_.Insert("schedules", {{"name", "Nightly"}, {"task_id", task_}});
};

TEST_F(SchedulesTest, AFireResetsOnlyAnIdleTask) {
  EXPECT_EQ(Fire(), "schedule 1: task AB-1 is running — skipped this fire");
  // The skipped fire has still stamped the schedule's times, though it opened no run.
  EXPECT_EQ(db_.Count("schedules WHERE next_run_at > last_run_at"), 1);
  EXPECT_EQ(db_.Count("schedule_runs"), 0);

  db_.Exec("UPDATE tasks SET status = 'failed'");
  EXPECT_EQ(Fire(), "fired schedule 1 → task AB-1 (enqueued=False)");
  // Answers true only if the task is already 'pending' when the dashboard is asked, which pins the
  // order of reset and enqueue.
  services_.EnqueueViaWeb = [&](const Context&, int64_t task) {
    return db_.Count("tasks WHERE id = $1 AND status = 'pending'", task) == 1;
  };
  EXPECT_EQ(Fire(), "fired schedule 1 → task AB-1 (enqueued=True)");
  // Nothing finished the run of the second fire, so the third one abandoned it when it opened its
  // own.
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM schedule_runs ORDER BY id"),
              ElementsAre("abandoned", "running"));
  EXPECT_EQ(db_.Count(R"(task_events WHERE event_type = 'schedule_fired'
                         AND payload = '{"schedule_id":1,"name":"Nightly","task_key":"AB-1","run_id":2}')"),
            1);

  db_.Exec("UPDATE schedules SET task_id = NULL");
  EXPECT_EQ(Fire(), "schedule 1 has no task bound — skipped");
  db_.Exec("UPDATE schedules SET enabled = false");
  EXPECT_EQ(Fire(), "schedule 1 gone or disabled");
}

TEST_F(SchedulesTest, AReloadSkipsInvalidRowsAndKeepsTheJobsWhenItFails) {
  Scheduler scheduler(db_.Pool(), log_.Logger());
  scheduler.Start(ctx_);
  db_.Insert("schedules", {{"name", "Good"}, {"cron_expr", "every 5m"}});
  db_.Insert("schedules", {{"name", "Bad"}, {"timezone", "Mars"}});
  const auto ended = ctx_.WithCancel();
  ended.Cancel();
  // The three rows are the fixture's, "Good" and "Bad": the invalid one counts too. The context
  // has already ended, which must not stop the load.
  EXPECT_THAT(scheduler.ReloadSchedules(ended), test::IsOkAnd(3U));
  // With the table renamed the query fails, and the jobs of the previous load must survive. "Good"
  // is the last of them because "Bad" never became a job.
  db_.Exec("ALTER TABLE schedules RENAME TO elsewhere");
  EXPECT_FALSE(scheduler.ReloadSchedules(ctx_));
  EXPECT_EQ(scheduler.GetAllJobs().back().Schedule, "Good — every 5 minutes");
}

TEST_F(SchedulesTest, FinishingARunKeepsItsResults) {
  const test::ScopedSecrets secrets({{"global/T", "s3cr3t-value"}});
  EXPECT_FALSE(Finish());
  // This run finds no result folder, so it closes with an empty `ResultDir`.
  Open();
  EXPECT_EQ(Finish()->ResultDir, "");

  // The last entry takes the name that the next run would get, so that run, whose id is 2, falls
  // back to the suffix "-2".
  for (std::string name :
       {"inputs/a", ".git/a", "notes/.hidden", "notes/runs/a", "runs/19700102T000000Z/a"}) {
    config_.Root().Write("results/AB-1/" + name, "");
  }
  // The redacted text is 10 bytes of "[global/T]", 2037 of filler and 2 of "é", 2049 in all. That
  // is one more than the summary may hold, and the cut must drop the whole "é" rather than leave
  // half of it: 2047 bytes remain.
  const std::string filler(2037, 'x');
  config_.Root().Write("results/AB-1/RESULT.md", "s3cr3t-value" + filler + "é");
  Open();
  const FinishedRun run = *Finish();
  EXPECT_EQ(run.ScheduleName, "Nightly");
  EXPECT_EQ(run.ResultDir, "runs/19700102T000000Z-2");
  EXPECT_EQ(run.Summary, "[global/T]" + filler);
  EXPECT_EQ(db_.Count("schedule_runs WHERE status = 'success' AND result_dir = $1 AND summary = $2",
                      run.ResultDir, run.Summary),
            1);
  // Only the "runs" at the top of the result folder is left out of the copy; a deeper folder of
  // that name is an ordinary one.
  EXPECT_TRUE(InResults(run.ResultDir + "/notes/runs/a"));
  for (std::string name : {"/inputs", "/.git", "/notes/.hidden", "/runs"}) {
    EXPECT_FALSE(InResults(run.ResultDir + name));
  }
  EXPECT_FALSE(Finish());
}

// The task's agent wrote its result folder.
using SchedulesUnixTest = SchedulesTest;

TEST_F(SchedulesUnixTest, ARunsCopyTakesNoLinkOrPipeOfTheResultFolder) {
  const test::TempDir& root = config_.Root();
  root.Write("other/RESULT.md", "another repository's");
  root.Mkdir("results");
  // The result folder itself is a link here. The run must close without a copy, and without a
  // "runs" folder made at the link's target.
  ASSERT_OK(os::Symlink(root.Path("other"), root.Path("results/AB-1")));
  Open();
  EXPECT_EQ(Finish()->ResultDir, "");
  EXPECT_FALSE(root.Exists("other/runs"));

  ASSERT_OK(os::Remove(root.Path("results/AB-1")));
  root.Write("results/AB-1/notes/kept.md", "kept");
  ASSERT_OK(os::Symlink(root.Path("other/RESULT.md"), root.Path("results/AB-1/notes/leak.md")));
  // The "runs" folder is a link as well. It has to be removed and made anew, or the copy would
  // land in "elsewhere".
  ASSERT_OK(os::Symlink(root.Path("elsewhere"), root.Path("results/AB-1/runs")));
  root.Mkdir("elsewhere");
  // Opening a pipe to read can block until something writes to it, so a RESULT.md of this kind
  // must be passed over and leave the summary empty.
  ASSERT_EQ(test::Must(proc::Run(ctx_, {"mkfifo", root.Path("results/AB-1/RESULT.md")})).ExitCode, 0);
  Open();
  const FinishedRun run = *Finish();
  EXPECT_EQ(run.Summary, "");
  EXPECT_TRUE(InResults(run.ResultDir + "/notes/kept.md"));
  EXPECT_FALSE(InResults(run.ResultDir + "/notes/leak.md"));
  EXPECT_FALSE(InResults(run.ResultDir + "/RESULT.md"));
  EXPECT_TRUE(Must(os::ReadDir(root.Path("elsewhere"))).empty());
}

// Links that the agent left at the names that it foresaw for the run folder lead elsewhere: the copy goes to
// a folder of its own.
TEST_F(SchedulesUnixTest, ARunsCopyIsNeverWrittenThroughALinkAtItsName) {
  const test::TempDir& root = config_.Root();
  root.Write("results/AB-1/RESULT.md", "done");
  root.Mkdir("elsewhere");
  // Both predictable names are taken, the plain one by a folder and the one with run id 1 by a
  // link. What is left is MkdirTemp, whose ending is random, so the test can check only the start
  // of the name.
  root.Mkdir("results/AB-1/runs/19700102T000000Z");
  ASSERT_OK(os::Symlink(root.Path("elsewhere"), root.Path("results/AB-1/runs/19700102T000000Z-1")));
  Open();
  const FinishedRun run = *Finish();
  EXPECT_FALSE(run.SnapshotError) << run.SnapshotError->Message();
  EXPECT_THAT(run.ResultDir, StartsWith("runs/19700102T000000Z-1-"));
  EXPECT_EQ(run.Summary, "done");
  EXPECT_TRUE(InResults(run.ResultDir + "/RESULT.md"));
  EXPECT_TRUE(Must(os::ReadDir(root.Path("elsewhere"))).empty());
}

TEST_F(SchedulesTest, AFailedRunShowsOnlyAResultOfItsOwn) {
  const std::string result = config_.Root().Write("results/AB-1/RESULT.md", "All is well.");
  for (const bool own : {false, true}) {
    // The run fired at 24h: a result last written at 23h belongs to an earlier run and is removed
    // from the copy, while one of 25h is the run's own.
    ASSERT_TRUE(os::SetModTime(result, Time(own ? 25h : 23h)));
    Open();
    const FinishedRun run = Must(FinishRun(ctx_, &db_.Pool(), task_, "AB-1", "failed")).value();
    EXPECT_EQ(run.Summary, own ? "All is well." : "");
    EXPECT_EQ(InResults(run.ResultDir + "/RESULT.md"), own);
    // The stale result goes from the copy alone; the task's own file stays.
    EXPECT_TRUE(InResults("RESULT.md"));
  }
}

TEST_F(SchedulesTest, PruningRemovesOnlyRunFolders) {
  // All three runs share one fire time, so the higher id ranks as newer and keeping one run keeps
  // "runs/new". "runs/.." would lead to the result folder itself: RunFolder refuses it, so its row
  // is deleted and no folder is removed for it.
  for (std::string dir : {"runs/..", "runs/old", "runs/new"}) {
    config_.Root().Mkdir("results/AB-1/" + dir);
    db_.Exec("UPDATE schedule_runs SET result_dir = $2 WHERE id = $1", Open(), dir);
  }
  EXPECT_THAT(PruneScheduleRuns(ctx_, db_.Pool(), log_.Logger(), 1), test::IsOkAnd(2));
  EXPECT_FALSE(InResults("runs/old"));
  EXPECT_TRUE(InResults("runs/new"));
  EXPECT_EQ(RunFolder("", "runs/new"), "");
}

TEST_F(SchedulesTest, AnUnsafeKeysRunIsCopiedAndPrunedInItsResultFolder) {
  // Pruning takes the key from `tasks`, so the row must hold the same key that is passed to
  // FinishRun. Both have to map to the folder "AB-1".
  db_.Exec("UPDATE tasks SET task_key = '../AB/1'");
  config_.Root().Write("results/AB-1/RESULT.md", "done");
  Open();
  const FinishedRun run = Must(FinishRun(ctx_, &db_.Pool(), task_, "../AB/1", "success")).value();
  EXPECT_EQ(run.Summary, "done");
  EXPECT_THAT(PruneScheduleRuns(ctx_, db_.Pool(), log_.Logger(), 0), test::IsOkAnd(1));
  EXPECT_FALSE(InResults(run.ResultDir));
}

}  // namespace
}  // namespace qv::scheduler
