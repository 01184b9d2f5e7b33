/*
 * Runs both jobs against a test database, in the order that matters: the backfill first measures a
 * finished run, and only then has the poll something to settle.
 */
#include "app/metrics.h"

#include <gmock/gmock.h>

#include "platform/config/config.h"
#include "runner/testing.h"
#include "support/matchers.h"

namespace qv::app {
namespace {

class MetricsJobsTest : public test::RunnerFixture {};

TEST_F(MetricsJobsTest, ThePollSettlesWhatTheBackfillMeasured) {
  Worker worker(log_.Logger());
  worker.Settings = config::Current();
  worker.Pool = &db_.Pool();
  const scheduler::Services jobs = WithMetricsJobs(worker, {});
  db_.Insert("task_runs",
             {{"task_id", db_.InsertTask()}, {"status", "success"}, {"finished_at", ctx_.Now()}});

  EXPECT_EQ(test::Must(jobs.RunBackfill(ctx_)).AuthorRows, 1);
  EXPECT_TRUE(test::Must(jobs.RunBackfill(ctx_)).AlreadyDone);
  EXPECT_THAT(jobs.PollOutcomes(ctx_), test::IsOkAnd(1));
  // With its table gone the poll has to report a failure rather than a count of zero.
  db_.Exec("DROP TABLE run_evals");
  EXPECT_FALSE(jobs.PollOutcomes(ctx_));
}

}  // namespace
}  // namespace qv::app
