#include "desktop/frame/instance.h"

#include <cstring>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/path.h"
#include "desktop/frame/testing.h"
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

}  // namespace
}  // namespace qv::frame
