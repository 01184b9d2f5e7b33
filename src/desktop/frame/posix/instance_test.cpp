#include "desktop/frame/instance.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/path.h"
#include "desktop/frame/testing.h"
#include "os/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

TEST(FrameInstanceUnixTest, ASilentConnectionDoesNotHoldUpTheHandOver) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  frame::test::StartLog heard;
  auto first = InstanceLock::Acquire(run, "quorvantelisk", {}, heard.Handler());
  ASSERT_TRUE(first) << first.error().Message();

  // A process that connects and never writes nor closes.
  const std::string socket_path = path::Join(run, "quorvantelisk.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  const auto second = InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--later"}}, {});
  EXPECT_TRUE(!second && second.error().Is(kErrHandedOver));
  const auto start = heard.First();
  ::close(silent);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Args, std::vector<std::string>{"--later"});
  (*first)->Release();
}

// The lock stays out of the state root, whose run folder may be what cannot be made.
TEST(FrameInstanceUnixTest, TheLockLivesInTheUsersRuntimeFolderNamedAfterTheState) {
  const qv::test::TempDir root;
  qv::test::ScopedEnv env;
  const std::string runtime = root.Mkdir("runtime");
  ASSERT_TRUE(os::Chmod(runtime, 0700));
  env.Set("XDG_RUNTIME_DIR", runtime);
  const std::string run = root.Write("state/run", "a file where the run folder belongs");
  const InstancePlace place = PlaceInstance(run, "quorvantelisk");
  EXPECT_EQ(place.Folder, path::Join(runtime, "quorvantelisk"));
  EXPECT_THAT(place.Name, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(PlaceInstance(run, "quorvantelisk").Name, place.Name);
  EXPECT_NE(PlaceInstance(root.Path("other/run"), "quorvantelisk").Name, place.Name);
  auto lock = InstanceLock::Acquire(place.Folder, place.Name, {}, {});
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(os::Permissions(place.Folder).value_or(0), 0700u);

  // A runtime folder that others may write to, or none at all, leaves the lock in the run folder.
  ASSERT_TRUE(os::Chmod(runtime, 0777));
  EXPECT_EQ(PlaceInstance(run, "quorvantelisk").Folder, run);
  // So does one so deep that the socket's path would be too long.
  const std::string deep = root.Mkdir(std::string(80, 'd'));
  ASSERT_TRUE(os::Chmod(deep, 0700));
  env.Set("XDG_RUNTIME_DIR", deep);
  EXPECT_EQ(PlaceInstance(run, "quorvantelisk").Folder, run);
  for (const char* value : {"", "relative/runtime"}) {
    env.Set("XDG_RUNTIME_DIR", value);
    const InstancePlace fallback = PlaceInstance(run, "quorvantelisk");
    EXPECT_EQ(fallback.Folder, run) << value;
    EXPECT_EQ(fallback.Name, "quorvantelisk") << value;
  }
}

}  // namespace
}  // namespace qv::frame
