/*
 * Exercises the set with real loop threads, a fake clock and a recording host. Make builds a watch
 * whose task has a chosen status, and the tests follow it through Get, the log and the state file.
 * Since loops run on their own threads, the tests wait for a sign of progress before they check
 * results.
 */
#include "artifacts/imagewatch/watch_set.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "artifacts/imagewatch/testing.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::imagewatch {
namespace {

class WatchSetTest : public ::testing::Test {
 protected:
  // Each call creates a new host, and calls_ then points at the newest one's record. To steer an
  // earlier watch, set its switches before calling Make again.
  std::shared_ptr<Watch> Make(std::string_view key, std::string_view status) {
    host_ = std::make_unique<test::RecordingWatchHost>();
    calls_ = host_->State;
    calls_->Lock()->Status = std::string(status);
    WatchState state{
        .TaskID = 1, .TaskKey = std::string(key), .Folder = folder_.Path(), .ResultDir = folder_.Path()};
    return std::make_shared<Watch>(std::move(state), std::move(host_), log_.Logger());
  }

  test::ScopedConfig config_;
  test::LogCapture log_;
  test::FakeClock clock_;
  test::TempDir folder_;
  std::unique_ptr<test::RecordingWatchHost> host_;
  std::shared_ptr<Guarded<test::RecordingWatchHost::Calls>> calls_;
  // Declared last, so it is destroyed first and joins its loops while the clock, log and folder
  // they use still exist.
  WatchSet set_{Context::Background(clock_)};
};

TEST_F(WatchSetTest, AWatchOfAnEndedTaskLeavesAfterOneTick) {
  ASSERT_TRUE(set_.Start(Make("K-1", "done")));
  // The loop leaves the map after its last save, so once Get returns null the state file can be
  // read.
  EXPECT_TRUE(test::Eventually([&] { return set_.Get("K-1") == nullptr; }));
  EXPECT_EQ(test::Must(LoadWatchState(folder_.Path())).Stopped, "done");
  EXPECT_TRUE(set_.Start(Make("K-1", "done"))) << "a later start is accepted again";
}

TEST_F(WatchSetTest, ATaskHasOneWatchAndShutdownSavesItForLater) {
  ASSERT_TRUE(set_.Start(Make("K-2", "running")));
  EXPECT_FALSE(set_.Start(Make("K-2", "running")));
  // A timer means that the loop is asleep and its first tick, which writes the state file, is
  // over.
  clock_.AwaitTimer(kTickInterval);
  // With this file gone, the one loaded below can only come from the shutdown.
  ASSERT_OK(os::Remove(StatePath(folder_.Path())));

  set_.StopAll(60s);
  EXPECT_EQ(set_.Get("K-2"), nullptr);
  const WatchState saved = test::Must(LoadWatchState(folder_.Path()));
  EXPECT_EQ(saved.Stopped, "") << "a suspended watch is resumed at the next start";
  EXPECT_FALSE(set_.Start(Make("K-3", "running"))) << "no watch starts once the set is stopped";
}

TEST_F(WatchSetTest, ACrashEndsOnlyItsWatch) {
  const std::shared_ptr<Watch> crashing = Make("K-4", "running");
  // Set before the start so that the first tick throws. K-5 gets a record of its own and is not
  // affected.
  calls_->Lock()->Throw = true;
  ASSERT_TRUE(set_.Start(crashing));
  ASSERT_TRUE(set_.Start(Make("K-5", "running")));
  EXPECT_TRUE(test::Eventually([&] { return set_.Get("K-4") == nullptr; }));
  // The crash is logged before the map entry goes, so the text is there by now.
  EXPECT_TRUE(log_.Contains("image2text panicked; this watch stopped")) << log_.Text();
  EXPECT_TRUE(log_.Contains("K-4"));
  EXPECT_TRUE(log_.Contains("status reader broke"));
  EXPECT_NE(set_.Get("K-5"), nullptr);
  EXPECT_TRUE(set_.Start(Make("K-4", "running")));
}

}  // namespace
}  // namespace qv::imagewatch
