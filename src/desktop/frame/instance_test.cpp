#include "desktop/frame/instance.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/frame/testing.h"
#include "os/file.h"
#include "os/fs.h"
#include "support/matchers.h"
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

// An instance of `place` runs; one of an earlier build, started then, hands over to it.
void ExpectAnEarlierBuildStartedLaterHandsOver(const InstancePlace& place) {
  frame::test::StartLog heard;
  auto later = InstanceLock::Acquire(place, {}, heard.Handler());
  ASSERT_TRUE(later) << later.error().Message();
  const auto earlier =
      InstanceLock::Acquire(place.EarlierFolder, place.EarlierName, {.Args = {"--earlier"}}, {});
  ASSERT_FALSE(earlier);
  EXPECT_TRUE(earlier.error().Is(kErrHandedOver)) << earlier.error().Message();
  const auto start = heard.First();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Args, std::vector<std::string>{"--earlier"});
}

// Builds before the lock moved out of the run folder kept it there: an upgrade started while such a build
// runs hands over to it, or refuses when it does not answer, and never runs beside it; one that runs first
// holds that lock too, so that such a build started later hands over to it.
TEST(FrameInstanceTest, AnInstanceOfAnEarlierBuildIsHandedOverToEitherWay) {
  const qv::test::TempDir root;
  const std::string run = root.Mkdir("state/run");
  const InstancePlace place{.Folder = root.Mkdir("runtime"),
                            .Name = "0123456789abcdef",
                            .EarlierFolder = run,
                            .EarlierName = "quorvantelisk"};
  {
    frame::test::StartLog heard;
    auto earlier = InstanceLock::Acquire(run, "quorvantelisk", {}, heard.Handler());
    ASSERT_TRUE(earlier) << earlier.error().Message();
    const auto later = InstanceLock::Acquire(place, {.Args = {"--later"}}, {});
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is(kErrHandedOver)) << later.error().Message();
    const auto start = heard.First();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->Args, std::vector<std::string>{"--later"});
  }
  ExpectAnEarlierBuildStartedLaterHandsOver(place);
  {
    // A lock of the run folder that its holder does not answer for.
    os::File held = qv::test::Must(os::File::Open(path::Join(run, "quorvantelisk.lock"), os::Access::kWrite,
                                                  os::Creation::kOpenOrCreate, os::kPrivateFile));
    ASSERT_TRUE(qv::test::Must(held.TryLock()));
    const auto later = InstanceLock::Acquire(place, {}, {});
    ASSERT_FALSE(later);
    EXPECT_FALSE(later.error().Is(kErrHandedOver));
    EXPECT_EQ(
        later.error().Message().rfind(
            "another instance holds " + path::Join(run, "quorvantelisk.lock") + " but does not answer", 0),
        0u)
        << later.error().Message();
  }
  // Its own lock was given up with the refusal.
  const auto after = InstanceLock::Acquire(place, {}, {});
  EXPECT_TRUE(after) << after.error().Message();
}

// On a state root that has no run folder yet the lock there is held all the same, so that an earlier build
// started later hands over; a run folder that cannot be made costs only that.
TEST(FrameInstanceTest, TheRunFoldersLockIsHeldFromAStateRootsFirstStart) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "state/run");
  const InstancePlace place{.Folder = root.Mkdir("runtime"),
                            .Name = "0123456789abcdef",
                            .EarlierFolder = run,
                            .EarlierName = "quorvantelisk"};
  ExpectAnEarlierBuildStartedLaterHandsOver(place);
  qv::test::Must(os::RemoveAll(run));
  qv::test::Must(os::WriteFile(run, "not a folder"));
  const auto blocked = InstanceLock::Acquire(place, {}, {});
  EXPECT_TRUE(blocked) << blocked.error().Message();
  EXPECT_TRUE(os::IsFile(run));
}

}  // namespace
}  // namespace qv::frame
