/*
 * Brings about two conditions for real, a full disk and a database that accepts connections but
 * stays silent, and checks the notes that Conditions returns for them. Place gives the shell its
 * paths under a root of the test's own; each test then expects exactly one note under its key, and
 * none once the cause is gone or does not matter.
 */
#include "desktop/host/conditions.h"

#include <chrono>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/full_disk.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using qv::test::Must;

// A loopback listener that never accepts: the kernel completes each connection and nobody ever answers, as
// with a PostgreSQL whose processes are stopped.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname below
    // reads back which one it was.
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A fatal assertion cannot be used in a constructor, so this only marks the test as failed
      // and goes on.
      ADD_FAILURE() << "cannot listen on the loopback address";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

void Place(startup::ShellContext& shell, const std::string& root) {
  shell.Paths = startup::BuildShellPaths(root, path::Join(root, "rt"), {}, false);
  Must(os::MkdirAll(shell.Paths.RunDir));
}

TEST(HostConditionsUnixTest, AFullDiskIsNotedWithItsFolderAndGoesWhenThereIsRoomAgain) {
  test::FullDisk disk;
  startup::ShellContext shell;
  Place(shell, path::Join(disk.Path(), "root"));
  const auto notes = Conditions(Context::Background(), shell, true);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_THAT(notes.at("disk"),
              testing::StartsWith(fmt::format("The disk that holds {} is full (", shell.Paths.Root)));
  EXPECT_THAT(notes.at("disk"), testing::HasSubstr("): free some space on it."));
  disk.Free();
  EXPECT_TRUE(Conditions(Context::Background(), shell, true).empty());
  // The look at the disk must leave no probe file behind in the run folder.
  EXPECT_FALSE(os::Exists(path::Join(shell.Paths.RunDir, ".quorvantelisk-write-test")));
}

TEST(HostConditionsUnixTest, AClusterThatAcceptsAndSaysNothingIsNoted) {
  const test::TempDir dir;
  startup::ShellContext shell;
  Place(shell, path::Join(dir.Path(), "root"));
  ASSERT_TRUE(shell.Paths.Pg);
  const SilentListener silent;
  Must(os::WriteFile(shell.Paths.Pg->EnvFile, fmt::format("PGPORT={}\n", silent.Port())));
  // The listener never answers, so this deadline bounds the wait. The second call below shares the
  // same 300 ms.
  const CancelScope limited = Context::Background().WithTimeout(300ms);
  const auto notes = Conditions(limited, shell, true);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_THAT(notes.at("db-hung"), testing::StartsWith("The database does not answer"));
  // A database that the services run without is not asked.
  EXPECT_TRUE(Conditions(limited, shell, false).empty());
}

}  // namespace
}  // namespace qv::host
