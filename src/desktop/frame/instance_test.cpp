#include "desktop/frame/instance.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

TEST(FrameInstanceTest, ASecondStartHandsOverAndTheLockPassesOnAfterRelease) {
  const test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondStart> starts;
  auto first = InstanceLock::Acquire(run, "quorvantelisk", {}, [&](const SecondStart& start) {
    const std::scoped_lock lock(mutex);
    starts.push_back(start);
    arrived.notify_all();
  });
  ASSERT_TRUE(first) << first.error().Message();

  const auto second =
      InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--x"}, .Folder = "/somewhere"}, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrHandedOver));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !starts.empty(); }));
    EXPECT_EQ(starts[0].Args, std::vector<std::string>{"--x"});
    EXPECT_EQ(starts[0].Folder, "/somewhere");
  }

  // A restart gives the lock up before the new process starts, which then runs as the first.
  (*first)->Release();
  auto after = InstanceLock::Acquire(run, "quorvantelisk", {}, {});
  ASSERT_TRUE(after) << after.error().Message();
  const auto third = InstanceLock::Acquire(run, "quorvantelisk", {}, {});
  EXPECT_TRUE(!third && third.error().Is(kErrHandedOver));
}

}  // namespace
}  // namespace qv::frame
