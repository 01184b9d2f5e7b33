/*
 * Checks ListeningUnixSockets against real sockets in a temporary folder: two that listen, one of
 * them with a space in its name, must be listed, and one that is only bound must not.
 */
#include "os/socket.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/handle.h"
#include "os/posix/syscall.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

// A socket bound at `path`, listening when asked to.
Handle Bound(const std::string& path, bool listening) {
  Handle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX};
  // The rest of the address is zero, which ends the path, so it must be shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(Fd(socket), 1), 0);
  }
  return socket;
}

TEST(OsSocketUnixTest, ListsTheNamedUnixSocketsThatListen) {
  const test::TempDir dir;
  // The handles are kept to the end of the test, since a closed socket leaves the kernel's table.
  const Handle plain = Bound(dir.Path(".s.PGSQL.5432"), true);
  const Handle spaced = Bound(dir.Path("a socket"), true);
  const Handle idle = Bound(dir.Path("idle"), false);

  const auto listening = ListeningUnixSockets();
  using ::testing::Contains;
  // The table also holds sockets of other programs, so the test asks for single paths and not for
  // an exact list.
  EXPECT_THAT(listening, Contains(dir.Path(".s.PGSQL.5432")));
  EXPECT_THAT(listening, Contains(dir.Path("a socket")));
  EXPECT_THAT(listening, ::testing::Not(Contains(dir.Path("idle"))));
}

}  // namespace
}  // namespace qv::os
