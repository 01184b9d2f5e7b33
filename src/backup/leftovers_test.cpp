#include "backup/leftovers.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  const std::vector<os::DirEntry> entries = os::ReadDir(dir).value();
  for (const os::DirEntry& entry : entries) names.push_back(entry.Name);
  return names;
}

TEST(BackupLeftoversUnixTest, RemovesWhatDeadBackupsLeftAndKeepsEverythingElse) {
  test::TempDir dir;
  // Killed with and without the lock beside the work folder, and before the folder was made.
  dir.Write(".backup-work-111/quorvantelisk.dump", "unencrypted rows");
  dir.Write(".backup-work-222.lock", "");
  dir.Write(".backup-work-222/quorvantelisk.dump", "unencrypted rows");
  dir.Write(".backup-work-333.lock", "");
  dir.Write("quorvantelisk-backup-h-20260101-000000.zip.0123456789ab.partial", "half an archive");
  // Complete archives, and what only looks like ours, stay.
  dir.Write("quorvantelisk-backup-h-20260101-000000.zip", "a whole archive");
  dir.Write("notes.partial", "not ours");
  dir.Write("a.zip.0123456789AB.partial", "not our naming");
  dir.Write(".backup-work-file", "a file, not a work folder");
  dir.Mkdir("safety");

  // A backup that still runs keeps its work folder and the partial archive it claimed.
  const std::string running = dir.Path("quorvantelisk-backup-h-20260102-000000.zip");
  const std::string running_partial = running + ".fedcba987654.partial";
  std::optional<WorkFolder> live(WorkFolder::Make(running, running_partial).value());
  os::WriteFile(path::Join(live->Path(), "quorvantelisk.dump"), "in use").value();
  os::WriteFile(running_partial, "being written").value();

  std::vector<std::string> lines;
  const logging::Logger log([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_THAT(SweepLeftovers(dir.Path(), log).value(),
              UnorderedElementsAre(".backup-work-111", ".backup-work-222", ".backup-work-222.lock",
                                   ".backup-work-333.lock",
                                   "quorvantelisk-backup-h-20260101-000000.zip.0123456789ab.partial"));
  EXPECT_THAT(NamesIn(dir.Path()),
              UnorderedElementsAre("quorvantelisk-backup-h-20260101-000000.zip", "notes.partial",
                                   "a.zip.0123456789AB.partial", ".backup-work-file", "safety",
                                   path::Base(live->Path()), path::Base(live->Path()) + ".lock",
                                   path::Base(running_partial)));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("removed what an interrupted backup left"));
  EXPECT_TRUE(os::Exists(path::Join(live->Path(), "quorvantelisk.dump")));

  // Once that backup ends its work folder goes with it; a partial it did not rename is then swept too.
  const std::string work = live->Path();
  live.reset();
  EXPECT_FALSE(os::Exists(work));
  EXPECT_FALSE(os::Exists(work + ".lock"));
  EXPECT_THAT(SweepLeftovers(dir.Path(), log).value(), UnorderedElementsAre(path::Base(running_partial)));
  EXPECT_THAT(SweepLeftovers(dir.Path(), log).value(), IsEmpty());
  EXPECT_THAT(SweepLeftovers(dir.Path("missing"), log).value(), IsEmpty());
}

}  // namespace
}  // namespace qv::backup
