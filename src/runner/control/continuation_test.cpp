/*
 * Checks the reset against a real schema: which of two tasks with the same key is reopened, what
 * happens to its run and lock, and that a failure undoes everything.
 */
#include "runner/control/continuation.h"

#include <gmock/gmock.h>

#include "support/database.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

class ContinuationTest : public ::testing::Test {
 protected:
  ContinuationTest() {
    db_.Insert("task_runs", {{"task_id", task_}});
    db_.Exec("INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ('app', 'A-1', NOW())");
  }

  const Context ctx_ = Context::Background();
  test::Database db_;
  // Inserted before task_ and so given the lower id. It must stay untouched, as only the highest
  // id of a key is reopened.
  const int64_t namesake_ =
      db_.InsertTask({{"task_key", "A-1"}, {"repo_id", db_.InsertRepo()}, {"status", "done"}});
  const int64_t task_ =
      db_.InsertTask({{"task_key", "A-1"}, {"status", "cancelled"}, {"suspended_reason", "x"}});
};

TEST_F(ContinuationTest, ReopensTheNewestTaskOfTheKey) {
  EXPECT_OK(ReopenAsContinuation(ctx_, db_.Pool(), "UNKNOWN"));
  EXPECT_OK(ReopenAsContinuation(ctx_, db_.Pool(), "A-1"));
  // The two times can be equal only because both are set by NOW() in the same transaction.
  EXPECT_EQ(db_.Count(R"(tasks t JOIN task_runs r ON r.task_id = t.id
      WHERE t.status = 'pending' AND t.is_continuation AND t.suspended_reason IS NULL
        AND r.status = 'failed' AND r.finished_at = t.updated_at)"),
            1);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  EXPECT_EQ(db_.Count("tasks WHERE id = $1 AND status = 'done'", namesake_), 1);
}

TEST_F(ContinuationTest, FailureNamesItsStepAndChangesNothing) {
  // The expired context makes the transaction fail to start, which has its own error kind.
  EXPECT_THAT(ReopenAsContinuation(ctx_.WithTimeout(0s), db_.Pool(), "A-1"),
              test::FailsAs(kErrContinueUnavailable));
  // Without this table the last step fails after the task and its runs were already updated, so
  // the count below proves the rollback.
  db_.Exec("DROP TABLE repo_locks");
  EXPECT_THAT(ReopenAsContinuation(ctx_, db_.Pool(), "A-1"),
              test::FailsWith(::testing::StartsWith("could not release the repository locks: ")));
  EXPECT_EQ(db_.Count("tasks WHERE is_continuation"), 0);
}

}  // namespace
}  // namespace qv::runner
