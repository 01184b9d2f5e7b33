/*
 * Runs the backfill against a test database and compares its counts and the rows it leaves. The
 * first test covers which runs and rounds are selected and how missing values are filled in; the
 * second breaks the pass at two points with table constraints and checks that the next pass
 * finishes the work.
 */
#include "modelevals/testing.h"

namespace qv::modelevals {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class BackfillTest : public StoreFixture {};

// Runs read, author rows, reviewer rows.
std::string Counts(const BackfillReport& report) {
  if (report.AlreadyDone) return "already done";
  return fmt::format("{} {} {}{}", report.Runs, report.AuthorRows, report.ReviewerRows,
                     report.Err ? " " + report.Err->Message() : "");
}

TEST_F(BackfillTest, MeasuresThePastOnceAndAddsNothingWhenRunAgain) {
  const int64_t task = db_.InsertTask({{"claude_model", "m1"}, {"claude_mode", "max"}});
  // 91 and 89 lie on either side of the 90-day window, so only the second of these two runs is
  // measured.
  InsertRun(task, {}, 91);
  InsertRun(task, {{"status", "failed"}, {"billing", "api"}, {"model", "m2"}}, 89);
  // The empty vendor falls through to 'anthropic', and "passed" comes out as success.
  InsertRun(task, {{"status", "passed"}, {"vendor", ""}, {"attempt", 2}});
  // Neither an unfinished run nor a task of type "script" is selected.
  InsertRun(task, {{"status", "running"}});
  InsertRun(db_.InsertTask({{"task_type", "script"}}));
  InsertFinding(task, {{"reviewer_model", "pi/z/glm"}, {"action", "fixed"}});
  InsertFinding(task, {{"round", 2}, {"reviewer_model", "no-vendor"}});
  db_.SetSetting("model_metrics_backfill_v1", "true");

  EXPECT_EQ(Counts(store_.RunBackfill(ctx_, now_)), "2 2 1");
  EXPECT_EQ(Counts(store_.RunBackfill(ctx_, now_)), "already done");
  // Called directly, the pass looks at the same window again and finds a row for everything it
  // could measure.
  EXPECT_EQ(Counts(store_.Backfill(ctx_, now_ - std::chrono::days(90))), "0 0 0");
  EXPECT_THAT(Metrics("role, vendor, requested_model, billing, outcome, is_final, backfilled"),
              ElementsAre("(author,openai,m2,api,failed,f,t)", "(author,anthropic,m1,max,success,t,t)",
                          "(reviewer,pi,z/glm,,success,f,t)"));
  EXPECT_THAT(Verdicts(2), ElementsAre("outcome.first_attempt_pass fail", "behaviour.scope_violation na"));
  // Two for each of the three rows.
  EXPECT_EQ(db_.Count("run_evals"), 6);
}

TEST_F(BackfillTest, AnInterruptedPassIsCompletedByTheNext) {
  for (int task = 0; task < 3; ++task) InsertRun(db_.InsertTask());
  // The third run's row is refused after two runs have been committed: three read, two written.
  db_.Exec("ALTER TABLE run_metrics ADD CONSTRAINT broken CHECK (run_id <> 3)");
  EXPECT_THAT(Counts(store_.RunBackfill(ctx_, now_)), StartsWith("3 2 0 backfill run 3: "));

  // NOT VALID spares the evals that exist, while each new one is refused. The run's metric row is
  // now accepted and the failure comes one step later.
  db_.Exec(
      "ALTER TABLE run_metrics DROP CONSTRAINT broken; ALTER TABLE run_evals ADD CONSTRAINT broken CHECK "
      "(false) NOT VALID");
  EXPECT_THAT(Counts(store_.RunBackfill(ctx_, now_)), StartsWith("1 0 0 "));

  db_.Exec("ALTER TABLE run_evals DROP CONSTRAINT broken");
  // Had the metric row outlived the failed evals, the run would not be selected again and this
  // would read "0 0 0".
  EXPECT_EQ(Counts(store_.RunBackfill(ctx_, now_)), "1 1 0");
  EXPECT_EQ(db_.Count("run_metrics WHERE is_final"), 3);
  EXPECT_EQ(db_.Count("run_evals"), 6);
}

}  // namespace
}  // namespace qv::modelevals
