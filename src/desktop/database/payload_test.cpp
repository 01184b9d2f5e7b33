#include "desktop/database/payload.h"

#include <string>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::database {
namespace {

using qv::test::Must;

TEST(DatabasePayloadTest, CopiesTheReleaseOnceAndSeedsWhatIsMissing) {
  const qv::test::TempDir dir;
  const startup::ShellPaths paths =
      startup::BuildShellPaths(path::Join(dir.Path(), "root"), path::Join(dir.Path(), "rt"), {}, false);
  const auto write = [](const std::string& file, std::string_view text) {
    Must(os::MkdirAll(path::Dir(file)));
    Must(os::WriteFile(file, text));
  };
  write(path::Join(paths.Runtime, "release.env"), "BUILD=1\n");
  write(path::Join(paths.Runtime, "docs", "a", "guide.md"), "v1");
  write(path::Join(paths.Runtime, "version.json"), "{}");
  write(path::Join(paths.Runtime, "share", "skills", "s.md"), "skill");
  write(path::Join(paths.Root, "docs", "mine.md"), "kept");

  Must(RefreshRuntimePayload(paths));
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v1");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "mine.md"))), "kept");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, ".runtime-payload"))), "BUILD=1\n");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "skills", "s.md"))), "skill");
  EXPECT_EQ(Must(os::ReadFile(paths.EnvFile)), kStarterEnv);
  EXPECT_EQ(kStarterEnv.size(), 94U);
  EXPECT_TRUE(os::IsDir(path::Join(paths.LogsDir, "tasks")));
  EXPECT_TRUE(os::IsDir(paths.RunDir));

  // The same release copies nothing; a user's .env and skills stay as they are.
  write(path::Join(paths.Runtime, "docs", "a", "guide.md"), "v2");
  Must(os::WriteFile(paths.EnvFile, "MINE=1\n"));
  Must(os::Remove(path::Join(paths.Root, "skills", "s.md")));
  Must(RefreshRuntimePayload(paths));
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v1");
  EXPECT_EQ(Must(os::ReadFile(paths.EnvFile)), "MINE=1\n");
  EXPECT_FALSE(os::Exists(path::Join(paths.Root, "skills", "s.md")));

  write(path::Join(paths.Runtime, "release.env"), "BUILD=2\n");
  Must(RefreshRuntimePayload(paths));
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v2");
}

}  // namespace
}  // namespace qv::database
