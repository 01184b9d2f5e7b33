#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "bridges/acp/turn.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/temp_dir.h"

namespace qv::bridges::acp {
namespace {

// The shared temporary folder is where another user could have made one first.
TEST(AcpPatchFolderUnixTest, OnlyAClosedFolderOfThisUsersOwnHoldsAPatch) {
  const test::TempDir root;
  const std::string own = path::Join(root.Path(), "own");
  ASSERT_TRUE(os::Mkdir(own, os::kPrivateDir));
  EXPECT_TRUE(RequirePrivateFolder(own));

  const std::string open = path::Join(root.Path(), "open");
  ASSERT_TRUE(os::Mkdir(open, os::kPrivateDir));
  ASSERT_TRUE(os::Chmod(open, 0755));
  EXPECT_FALSE(RequirePrivateFolder(open));

  const std::string link = path::Join(root.Path(), "link");
  ASSERT_TRUE(os::Symlink(own, link));
  EXPECT_FALSE(RequirePrivateFolder(link));

  // Under root a closed folder is made and given away; any other user meets the system's root folder.
  std::string foreign = "/";
  if (os::IsElevated()) {
    foreign = path::Join(root.Path(), "foreign");
    ASSERT_TRUE(os::Mkdir(foreign, os::kPrivateDir));
    const auto given = proc::Run(Context::Background(), {"chown", "65534:65534", foreign});
    ASSERT_TRUE(given && given->ExitCode == 0);
  }
  ASSERT_FALSE(os::OwnedByProcessUser(foreign)) << foreign << " should belong to another user";
  const Status refused = RequirePrivateFolder(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), foreign + " belongs to another user");
}

}  // namespace
}  // namespace qv::bridges::acp
