/*
 * Runs the schedule closing against the fixture's database and result folder. Each case inserts a
 * task with an open schedule run, closes it through one of the two public functions, and then
 * looks at the notice or at the status stored for the run.
 */
#include "runner/post/schedule_digest.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/atomicfile/atomicfile.h"
#include "runner/core/paths.h"
#include "runner/testing.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

class ScheduleDigestTest : public test::RunnerFixture {
 protected:
  // Inserts the task first, because both the schedule and the run refer to its id. The run gets no
  // status here, so it starts with the column's default.
  int64_t Fire(const json::Object& task_columns) const {
    const int64_t task = db_.InsertTask(task_columns);
    db_.Insert("schedule_runs",
               {{"schedule_id", db_.Insert("schedules", {{"name", "Nightly"}, {"task_id", task}})},
                {"task_id", task}});
    return task;
  }

  // Reads by task id, which is enough because Fire makes one run per task.
  std::string OutcomeOf(int64_t task) const {
    return db_.Get<std::string>("SELECT status FROM schedule_runs WHERE task_id = $1", task);
  }
};

TEST_F(ScheduleDigestTest, ASuccessCarriesTheStartOfItsResult) {
  const int64_t task = Fire({{"task_key", "AB-1"}});
  // One character more than the excerpt holds: 801 go in, and 800 come out, followed by a line
  // break and an ellipsis.
  ASSERT_OK(
      atomicfile::Write(path::Join(ResultFolder("AB-1"), "RESULT.md"), Repeat("r", 801), os::kPublicFile));
  const notify::TaskSuccess notice = WithScheduleDigest(ctx_, runner_, task, {.TaskKey = "AB-1"});
  EXPECT_EQ(notice.ScheduleName, "Nightly");
  EXPECT_EQ(notice.ResultExcerpt, Repeat("r", 800) + "\n…");
  // The first call closed the run, so a second one finds none open and adds nothing, although
  // RESULT.md is still there.
  EXPECT_EQ(WithScheduleDigest(ctx_, runner_, task, {.TaskKey = "AB-1"}).ScheduleName, "");

  // This task has no result file. The notice stays without a schedule name, yet the run must be
  // closed as a success.
  const int64_t silent = Fire({{"task_key", "AB-2"}});
  EXPECT_EQ(WithScheduleDigest(ctx_, runner_, silent, {.TaskKey = "AB-2"}).ScheduleName, "");
  EXPECT_EQ(OutcomeOf(silent), "success");
}

TEST_F(ScheduleDigestTest, TheTasksStatusDecidesTheOutcome) {
  // The last pair is the one without an outcome: "blocked" must leave the run at "running".
  for (const auto& [status, outcome] : {std::pair{"test", "success"},
                                        {"done", "success"},
                                        {"failed", "failed"},
                                        {"cancelled", "cancelled"},
                                        {"retired", "cancelled"},
                                        {"blocked", "running"}}) {
    const int64_t task = Fire({{"status", status}});
    FinishScheduleRun(ctx_, runner_, task);
    EXPECT_EQ(OutcomeOf(task), outcome) << status;
  }
}

}  // namespace
}  // namespace qv::runner
