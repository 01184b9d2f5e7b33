/*
 * Runs the watcher on a thread of its own against a test database, a fake dashboard and a fake
 * clock. A step changes the tasks, advances the clock by one wait and reads the request count.
 * Asked first waits for the watcher's next timer; otherwise the count could be read before the
 * check had run.
 */
#include "app/elevation.h"

#include <future>

#include <gtest/gtest.h>

#include "support/database.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/log_capture.h"

namespace qv::app {
namespace {

class AdminElevationTest : public ::testing::Test {
 protected:
  // The future's destructor waits for the watcher, so the context must be cancelled first.
  // `watcher_` is declared last and so destroyed first, while what its thread uses still exists.
  ~AdminElevationTest() override { ctx_.Cancel(); }

  // Runs the watcher through its first check.
  void Start() {
    settings_.WebURL = dashboard_.URL();
    settings_.InternalAPIToken = "token";
    watcher_ = std::async(std::launch::async,
                          [&] { WatchAdminElevation(ctx_, db_.Pool(), settings_, log_.Logger()); });
    clock_.AwaitAndAdvance(2min);
  }

  // The requests so far, once the watcher waits for its next check.
  size_t Asked() {
    clock_.AwaitTimer(30s);
    return dashboard_.Count();
  }

  test::LogCapture log_;
  test::Database db_;
  test::HttpFake dashboard_;
  test::FakeClock clock_;
  config::Settings settings_;
  CancelScope ctx_ = Context::Background(clock_).WithCancel();
  std::future<void> watcher_;
};

// The check at 2:00 finds a running task and the one at 2:30 a queued admin task; 3:00 gets the
// 503 and 3:30 the 202.
TEST_F(AdminElevationTest, AsksOnceTheWorkIsDoneAndRetries) {
  dashboard_.OnEach("POST /api/worker", {test::Answer(503), test::Answer(202)});
  db_.InsertTask({{"task_type", "admin"}, {"status", "done"}, {"updated_at", clock_.Now()}});
  const int64_t other = db_.InsertTask({{"status", "running"}});
  Start();
  EXPECT_EQ(Asked(), 0U);

  db_.Exec("UPDATE tasks SET task_type = 'admin', status = 'queued' WHERE id = $1", other);
  clock_.Advance(30s);
  EXPECT_EQ(Asked(), 0U);

  db_.Exec("DELETE FROM tasks WHERE id = $1", other);
  clock_.Advance(30s);
  EXPECT_EQ(Asked(), 1U);
  EXPECT_TRUE(log_.Contains("retrying\" status=503"));

  clock_.Advance(30s);
  watcher_.get();
  EXPECT_EQ(dashboard_.Last().Body, R"({"action":"normal","async":true})");
  EXPECT_EQ(dashboard_.Last().Header("X-Internal-Token"), "token");
  EXPECT_TRUE(log_.Contains("admin work done"));
}

// The task ended one second before the watch began, so it does not count. Checks from 2:00 to
// 14:30 ask nothing; the one at 15:00 asks, and the 403 ends the watch.
TEST_F(AdminElevationTest, WaitsAQuarterHourForAFirstTaskAndTakesNoForAnAnswer) {
  dashboard_.On("POST /api/worker", 403);
  db_.InsertTask({{"task_type", "admin"}, {"status", "done"}, {"updated_at", clock_.Now() - 1s}});
  Start();
  for (Duration elapsed = 2min; elapsed < 15min; elapsed += 30s) {
    ASSERT_EQ(Asked(), 0U);
    clock_.Advance(30s);
  }
  watcher_.get();
  EXPECT_TRUE(log_.Contains("the dashboard refused the restart"));
}

}  // namespace
}  // namespace qv::app
