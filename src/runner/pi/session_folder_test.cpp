#include "runner/pi/session_folder.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

constexpr std::string_view kOwn = "5e55105e-0000-4000-8000-00000000000a";
constexpr std::string_view kOther = "07e55105-0000-4000-8000-00000000000b";

// A session kept as earlier workers kept it, beside the others, moves into its own folder for the run that
// resumes it; another session's stays where it is.
TEST(PiSessionFolderTest, TakesTheSessionsEarlierFilesAndNoOthers) {
  const test::ScopedConfig config;
  const test::TempDir& root = config.Root();
  const std::string own = root.Write(fmt::format("logs/pi/sessions/2026_{}.jsonl", kOwn), "own");
  const std::string other = root.Write(fmt::format("logs/pi/sessions/2026_{}.jsonl", kOther), "other");

  const std::string folder = test::Must(PreparePiSessionFolder(kOwn));
  EXPECT_EQ(folder, path::Join(vendors::PiSessionDir(), kOwn));
  EXPECT_FALSE(os::Exists(own));
  EXPECT_EQ(test::Must(os::ReadFile(path::Join(folder, path::Base(own)))), "own");
  EXPECT_TRUE(os::Exists(other));
  // The next run of the session finds it as the last one left it.
  test::Must(os::WriteFile(path::Join(folder, "more.jsonl"), ""));
  EXPECT_EQ(test::Must(PreparePiSessionFolder(kOwn)), folder);
  EXPECT_TRUE(os::Exists(path::Join(folder, "more.jsonl")));
}

TEST(PiSessionFolderUnixTest, ALinkAtItsNameBecomesAFolderAndAnIdThatIsNoUuidNamesNone) {
  const test::ScopedConfig config;
  const std::string elsewhere = config.Root().Mkdir("elsewhere");
  test::Must(os::MkdirAll(vendors::PiSessionDir()));
  const std::string folder = path::Join(vendors::PiSessionDir(), kOwn);
  test::Must(os::Symlink(elsewhere, folder));

  EXPECT_EQ(test::Must(PreparePiSessionFolder(kOwn)), folder);
  EXPECT_TRUE(test::Must(os::Lstat(folder)).IsDir());
  EXPECT_TRUE(os::IsDir(elsewhere));
  EXPECT_THAT(PreparePiSessionFolder("../../elsewhere"),
              test::FailsWith("Pi's session id \"../../elsewhere\" is not a UUID"));
}

}  // namespace
}  // namespace qv::runner
