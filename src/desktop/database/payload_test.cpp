/*
 * Runs RefreshRuntimePayload against real folders and checks both what it leaves on disk and the
 * exact advice in its errors. Each test builds its paths over a "root" and an "rt" folder of its
 * own, then changes one thing at a time and refreshes again. The later steps therefore depend on
 * the state that the earlier ones left, such as the stamp of the first release. The failures are
 * provoked by a file or folder in the wrong place and by a full disk.
 */
#include "desktop/database/payload.h"

#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/full_disk.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::database {
namespace {

using qv::test::Must;

TEST(DatabasePayloadTest, CopiesTheReleaseOnceAndSeedsWhatIsMissing) {
  const qv::test::TempDir dir;
  const startup::ShellPaths paths =
      startup::BuildShellPaths(path::Join(dir.Path(), "root"), path::Join(dir.Path(), "rt"), {}, false);
  // Makes the parent folders first, so that each file can be named by its full path alone.
  const auto write = [](const std::string& file, std::string_view text) {
    Must(os::MkdirAll(path::Dir(file)));
    Must(os::WriteFile(file, text));
  };
  write(path::Join(paths.Runtime, "release.env"), "BUILD=1\n");
  write(path::Join(paths.Runtime, "docs", "a", "guide.md"), "v1");
  write(path::Join(paths.Runtime, "version.json"), "{}");
  write(path::Join(paths.Runtime, "share", "skills", "s.md"), "skill");
  // A file that only the target has, in a folder that the release also ships: the copy has to
  // merge into it, not replace it.
  write(path::Join(paths.Root, "docs", "mine.md"), "kept");

  Must(RefreshRuntimePayload(paths));
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v1");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "mine.md"))), "kept");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, ".runtime-payload"))), "BUILD=1\n");
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "skills", "s.md"))), "skill");
  EXPECT_EQ(Must(os::ReadFile(paths.EnvFile)), kStarterEnv);
  // Pins the length of the starter text, so a change to its wording has to be made here as well.
  EXPECT_EQ(kStarterEnv.size(), 94U);
  EXPECT_TRUE(os::IsDir(path::Join(paths.LogsDir, "tasks")));
  EXPECT_TRUE(os::IsDir(paths.RunDir));

  // The same release copies nothing; a user's .env and skills stay as they are.
  write(path::Join(paths.Runtime, "docs", "a", "guide.md"), "v2");
  Must(os::WriteFile(paths.EnvFile, "MINE=1\n"));
  Must(os::Remove(path::Join(paths.Root, "skills", "s.md")));
  Must(RefreshRuntimePayload(paths));
  // The runtime already holds v2, but the stamp and release.env both say BUILD=1, so the copy is
  // skipped.
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v1");
  EXPECT_EQ(Must(os::ReadFile(paths.EnvFile)), "MINE=1\n");
  // The skills folder is still there, though its file is gone, and that is enough to keep it from
  // being seeded again.
  EXPECT_FALSE(os::Exists(path::Join(paths.Root, "skills", "s.md")));

  // Only the release text changes here; the v2 written earlier now arrives because BUILD=2 differs
  // from the stamp.
  write(path::Join(paths.Runtime, "release.env"), "BUILD=2\n");
  Must(RefreshRuntimePayload(paths));
  EXPECT_EQ(Must(os::ReadFile(path::Join(paths.Root, "docs", "a", "guide.md"))), "v2");
}

// Each failure of the state folder says what to do about it.
TEST(DatabasePayloadTest, AStateFolderThatCannotBeMadeSaysWhy) {
  const qv::test::TempDir dir;
  const startup::ShellPaths paths =
      startup::BuildShellPaths(path::Join(dir.Path(), "root"), path::Join(dir.Path(), "rt"), {}, false);
  Must(os::MkdirAll(paths.Root));
  // The folder cannot be made over this file, and the climb in MakeStateFolder meets it at its
  // first step.
  Must(os::WriteFile(paths.RunDir, "a file where the run folder belongs"));
  const Status refreshed = RefreshRuntimePayload(paths);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(),
            paths.RunDir +
                " is a file where Quorvantelisk keeps a folder: move it aside or delete it, then Retry.");
  // The folder "none" was never made, so the write fails for a reason other than want of room,
  // which leads to the general message about the state folder.
  const std::string unwritable = ProbeWritable(paths.Root, path::Join(paths.Root, "none")).error().Message();
  EXPECT_THAT(unwritable, testing::StartsWith(
                              fmt::format("Quorvantelisk cannot write its state folder {} (", paths.Root)));
  EXPECT_THAT(unwritable, testing::EndsWith("). Make it writable for this user, and check that its disk is "
                                            "neither full nor mounted read-only, then Retry."));
  Must(os::Remove(paths.RunDir));
  // With the file gone the same call succeeds, which shows that the earlier failure left nothing
  // behind that blocks a retry.
  Must(RefreshRuntimePayload(paths));
  EXPECT_FALSE(os::Exists(path::Join(paths.RunDir, ".quorvantelisk-write-test")));

  // The cluster's data folder is probed too. The probe's name taken by a folder stands in for a data folder
  // that this user cannot write, which the tests, run as the machine's administrator, could write anyway.
  ASSERT_TRUE(paths.Pg);
  const std::string probe = path::Join(paths.Pg->DataDir, ".quorvantelisk-write-test");
  // Also makes the data folder above the probe, without which the refresh would skip this check.
  Must(os::MkdirAll(probe));
  const Status data = RefreshRuntimePayload(paths);
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().Message(),
              testing::StartsWith(
                  fmt::format("Quorvantelisk cannot write its database folder {} (", paths.Pg->DataDir)));
  EXPECT_THAT(data.error().Message(), testing::HasSubstr("where PostgreSQL keeps its lock file. Make it and "
                                                         "what it holds writable for this user"));
  // ProbeWrite removes only regular files, so the folder is still there and the test has to take
  // it away itself.
  Must(os::Remove(probe));
  Must(RefreshRuntimePayload(paths));
  EXPECT_FALSE(os::Exists(probe));
}

// A full disk still lets an empty file be made; the probe writes real bytes, and says that the disk is full.
TEST(DatabasePayloadUnixTest, AFullDiskIsNamedWithItsFix) {
  qv::test::FullDisk disk;
  const startup::ShellPaths paths =
      startup::BuildShellPaths(path::Join(disk.Path(), "root"), path::Join(disk.Path(), "rt"), {}, false);
  // The folders are made ahead, so that the refresh finds them in place and fails at its first
  // probe, the one of the root.
  Must(os::MkdirAll(paths.LogsDir));
  Must(os::MkdirAll(paths.RunDir));
  Must(os::MkdirAll(path::Join(paths.LogsDir, "tasks")));
  const Status refreshed = RefreshRuntimePayload(paths);
  ASSERT_FALSE(refreshed);
  EXPECT_THAT(refreshed.error().Message(),
              testing::StartsWith(fmt::format("The disk that holds {} is full (", paths.Root)));
  EXPECT_THAT(refreshed.error().Message(),
              testing::EndsWith("). Free some space on it, then Retry: until then the database and the tasks "
                                "cannot write."));
  // The failed write must not leave a partial probe file.
  EXPECT_FALSE(os::Exists(path::Join(paths.Root, ".quorvantelisk-write-test")));

  disk.Free();
  ASSERT_TRUE(paths.Pg);
  // Only now is there a data folder, so this last refresh passes through the database probe too.
  Must(os::MkdirAll(paths.Pg->DataDir));
  Must(RefreshRuntimePayload(paths));
}

}  // namespace
}  // namespace qv::database
