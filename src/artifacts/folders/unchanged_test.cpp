/*
 * Checks when a remembered digest may be reused, using made-up stats and times, so no file is
 * touched and no clock is read. The helpers build one standard stat and a read of it, and each
 * test changes what matters to it.
 */
#include "artifacts/folders/unchanged.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qv::artifacts::folders {
namespace {

const Time kWritten = std::chrono::sys_days(std::chrono::year(2026) / 5 / 4) + 9h;

// One argument sets both the modification and the change time; a test that needs them apart
// changes a field afterwards.
os::FileInfo Stat(int64_t size = 100, Time changed = kWritten) {
  return {.Type = os::FileType::kRegular,
          .Size = size,
          .ModTime = changed,
          .ChangeTime = changed,
          .Device = 7,
          .Index = 42};
}

UnchangedFiles::Read ReadOf(const os::FileInfo& stat, Time read_at, uint64_t redaction = 1) {
  return {.Stat = stat, .ReadAt = read_at, .Redaction = redaction, .Digest = "d1"};
}

// The read lies an hour after the write, well past kRacyWindow, so each refusal below comes from
// the mismatch alone.
TEST(UnchangedFilesTest, TrustsAFileOnlyWithEveryStampAndTheMaskingOfItsRead) {
  UnchangedFiles files;
  files.Remember(1, "a.bin", ReadOf(Stat(), kWritten + 1h));
  EXPECT_EQ(files.Digest(1, "a.bin", Stat(), 1), "d1");

  os::FileInfo moved = Stat();
  moved.Index = 43;
  os::FileInfo touched = Stat();
  touched.ModTime += 1ns;
  os::FileInfo changed = Stat();
  changed.ChangeTime += 1ns;
  os::FileInfo other_disk = Stat();
  other_disk.Device = 8;
  os::FileInfo link = Stat();
  link.Type = os::FileType::kSymlink;
  // Each stat differs from the remembered one in a single field: size, index, one nanosecond of
  // either time, device, or type.
  for (const os::FileInfo& now : {Stat(101), moved, touched, changed, other_disk, link}) {
    EXPECT_EQ(files.Digest(1, "a.bin", now, 1), std::nullopt);
  }
  EXPECT_EQ(files.Digest(1, "a.bin", Stat(), 2), std::nullopt) << "the vault has learnt a value since";
  EXPECT_EQ(files.Digest(2, "a.bin", Stat(), 1), std::nullopt);
  EXPECT_EQ(files.Digest(1, "b.bin", Stat(), 1), std::nullopt);

  files.Forget(1, "a.bin");
  EXPECT_EQ(files.Digest(1, "a.bin", Stat(), 1), std::nullopt);
}

// A write within the same tick of the file system's clock leaves every stamp as it was, so a file read
// soon after it changed is read again, however the stamps look later.
TEST(UnchangedFilesTest, AFileReadSoonAfterItChangedIsReadAgain) {
  UnchangedFiles files;
  // The window itself is in the list because a gap of exactly three seconds is still refused; the
  // last check of this test shows that one nanosecond more is enough.
  for (const Duration after : {Duration(0), Duration(1ms), kRacyWindow}) {
    files.Remember(1, "a.bin", ReadOf(Stat(), kWritten + after));
    EXPECT_EQ(files.Digest(1, "a.bin", Stat(), 1), std::nullopt) << after.count();
  }
  os::FileInfo changed_late = Stat();
  changed_late.ChangeTime = kWritten + 1h;
  // The modification time is over an hour old here, and only the change time, one second before
  // the read, makes the file too fresh.
  files.Remember(1, "a.bin", ReadOf(changed_late, kWritten + 1h + 1s));
  EXPECT_EQ(files.Digest(1, "a.bin", changed_late, 1), std::nullopt) << "a change time near the read counts";

  files.Remember(1, "a.bin", ReadOf(Stat(), kWritten + kRacyWindow + 1ns));
  EXPECT_EQ(files.Digest(1, "a.bin", Stat(), 1), "d1");
}

TEST(UnchangedFilesTest, ForgetsTheOldestReadsWhenFull) {
  UnchangedFiles files;
  // The loop includes kMaxFiles, so it stores 4097 files over seven tasks, one too many. The
  // first, "0" of task 0, is forgotten and "1" of task 1 stays.
  for (size_t i = 0; i <= UnchangedFiles::kMaxFiles; ++i) {
    files.Remember(static_cast<int64_t>(i % 7), std::to_string(i), ReadOf(Stat(), kWritten + 1h));
  }
  EXPECT_EQ(files.Digest(0, "0", Stat(), 1), std::nullopt);
  EXPECT_EQ(files.Digest(1, "1", Stat(), 1), "d1");
  const size_t last = UnchangedFiles::kMaxFiles;
  // With 4096 % 7 = 1, the newest file belongs to task 1.
  EXPECT_EQ(files.Digest(static_cast<int64_t>(last % 7), std::to_string(last), Stat(), 1), "d1");
}

}  // namespace
}  // namespace qv::artifacts::folders
