#include "desktop/frame/instance.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/frame/testing.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

TEST(FrameInstanceTest, ASecondStartHandsOverAndTheLockPassesOnAfterRelease) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  frame::test::StartLog heard;
  auto first = InstanceLock::Acquire(run, "quorvantelisk", {}, heard.Handler());
  ASSERT_TRUE(first) << first.error().Message();

  const auto second =
      InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--x"}, .Folder = "/somewhere"}, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrHandedOver));
  const auto start = heard.First();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Args, std::vector<std::string>{"--x"});
  EXPECT_EQ(start->Folder, "/somewhere");

  // A restart gives the lock up before the new process starts, which then runs as the first.
  (*first)->Release();
  auto after = InstanceLock::Acquire(run, "quorvantelisk", {}, {});
  ASSERT_TRUE(after) << after.error().Message();
  const auto third = InstanceLock::Acquire(run, "quorvantelisk", {}, {});
  EXPECT_TRUE(!third && third.error().Is(kErrHandedOver));
}

}  // namespace
}  // namespace qv::frame
