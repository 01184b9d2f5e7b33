#include "os/process_identity.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "os/fs.h"
#include "os/process.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::os {
namespace {

using test::Must;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;

uint64_t NowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(ProcessIdentityTest, DescribesThisProcess) {
  const auto self = DescribeProcess(OwnPid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ID, OwnPid());
  ASSERT_TRUE(self->Executable.has_value());
  EXPECT_TRUE(self->Executable->ends_with(std::string("os_test") + std::string(kExeSuffix)))
      << *self->Executable;
  EXPECT_GT(self->StartTime, NowSeconds() - 3600);
  EXPECT_LE(self->StartTime, NowSeconds());
  EXPECT_TRUE(self->Owner.has_value());
  // The parent is shown with a child of ours below: a test program started from outside Windows has none.
}

TEST(ProcessIdentityTest, ChildNamesItsParentAndEndedOneIsGone) {
  Command command{.Argv = kWindows ? std::vector<std::string>{"cmd.exe", "/c", "ping -n 30 127.0.0.1 >NUL"}
                                   : std::vector<std::string>{"sleep", "30"}};
  auto child = Must(Process::Start(command, {}));
  const auto described = DescribeProcess(child->ID());
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->Parent, OwnPid());
  EXPECT_EQ(described->Owner, DescribeProcess(OwnPid())->Owner);
  const auto all = DescribeAllProcesses();
  EXPECT_THAT(all, Contains(testing::Field(&ProcessIdentity::ID, child->ID())));

  child->Kill();
  while (child->Next(std::nullopt).What != ProcessEvent::Kind::kFinished) {
  }
  child->Reap();
  EXPECT_FALSE(DescribeProcess(child->ID()).has_value());
  EXPECT_FALSE(DescribeProcess(0).has_value());
}

// Wine's table of listening sockets names no owning process (every row says 0), so this runs on Unix
// alone.
TEST(ProcessIdentityUnixTest, ListenersOnFindsOnlyTheListeningProcess) {
  test::HttpFake server;
  const auto port = static_cast<uint16_t>(server.Port());
  EXPECT_THAT(Must(ListenersOn(port)), ElementsAre(OwnPid()));
  // A socket of a process that shows its descriptors is never taken for one of a process that hides them.
  const PortOwners owners = Must(PortOwnersOf(port));
  EXPECT_TRUE(owners.Own);
  EXPECT_FALSE(owners.Others);
  EXPECT_FALSE(Must(UnseenOwnListenerOn(port)));
  EXPECT_FALSE(HidesDescriptors(OwnPid()));
  // A port that nothing listens on: the fake's port plus one is most likely free, and never this process's.
  EXPECT_THAT(Must(ListenersOn(static_cast<uint16_t>(port + 1))), Not(Contains(OwnPid())));
}

}  // namespace
}  // namespace qv::os
