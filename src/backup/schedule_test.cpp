/*
 * Drives RunScheduled against a test database and a temporary configuration root, with small files
 * standing for older archives. Setting writes a switch into the settings table, Archive places a
 * file with its modification time set back, and Run makes the call. Names and ages both matter:
 * name order decides which file is checked for age and which are pruned.
 */
#include "backup/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/folders.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"

namespace qv::backup {
namespace {

using ::testing::MatchesRegex;

class BackupScheduleUnixTest : public ::testing::Test {
 protected:
  // The value is cast to jsonb, so it has to be JSON text such as true or 2.
  void Setting(std::string_view key, std::string_view value) {
    db_.Exec(
        "INSERT INTO settings (key, value) VALUES ($1, $2::jsonb) ON CONFLICT (key) DO UPDATE SET value = "
        "$2::jsonb",
        key, value);
  }
  std::string Archive(std::string_view name, Duration age) {
    const std::string path = config_.Root().Write(fmt::format("backups/scheduled/{}", name), "old");
    EXPECT_TRUE(os::SetModTime(path, Clock::System().Now() - age));
    return path;
  }
  Result<std::string> Run() { return RunScheduled(Context::Background(), &db_.Pool(), logging::Logger()); }

  // Declared before config_, whose initialiser asks it for its URL; members are initialised in the
  // order of declaration.
  test::Database db_;
  test::ScopedConfig config_{{{"DATABASE_URL", db_.URL()}, {"BACKUP_PASSPHRASE", " scheduled-pass "}}};
};

TEST_F(BackupScheduleUnixTest, OffUnlessSwitchedOnAndWithADatabase) {
  EXPECT_EQ(RunScheduled(Context::Background(), nullptr, {}).value(), "Scheduled backups are off");
  // There is a database this time, but no setting in it, so the default of off applies.
  EXPECT_EQ(Run().value(), "Scheduled backups are off");
}

TEST_F(BackupScheduleUnixTest, WritesWhenDueAndKeepsTheNewest) {
  Setting("backup_schedule_enabled", "true");
  Setting("backup_keep", "2");
  // Both archives are older than the default 24 hours, so a backup is due. The new one makes
  // three, and with two to keep the oldest goes.
  Archive("scheduled-20250101-000000.zip", 72h);
  Archive("scheduled-20250102-000000.zip", 25h);
  // These two must be ignored. Both names sort after the dated ones, so either would pass for the
  // newest archive if it were counted.
  Archive("scheduled-notes.txt", 1h);
  config_.Root().Mkdir("backups/scheduled/scheduled-old.zip");

  const std::string summary = Run().value();
  EXPECT_THAT(summary, MatchesRegex(R"(Wrote scheduled-[0-9]{8}-[0-9]{6}\.zip \([0-9]+ bytes\), pruned 1)"));
  const std::vector<std::string> left = ScheduledArchives();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "scheduled-20250102-000000.zip");
  EXPECT_TRUE(config_.Root().Exists("backups/scheduled/scheduled-notes.txt"));
  EXPECT_TRUE(config_.Root().Exists("backups/scheduled/scheduled-old.zip"));

  // The archive written a moment ago now holds back the next one.
  EXPECT_EQ(Run().value(), "Last scheduled backup is recent");
}

TEST_F(BackupScheduleUnixTest, IntervalAndKeepCountAtLeastOne) {
  Setting("backup_schedule_enabled", "true");
  Setting("backup_interval_hours", "0");
  Setting("backup_keep", "0");
  // An interval of 0 is raised to one hour, so 30 minutes is recent and the 61 minutes set below
  // is due.
  Archive("scheduled-20250101-000000.zip", 30min);
  EXPECT_EQ(Run().value(), "Last scheduled backup is recent");
  Archive("scheduled-20250101-000000.zip", 61min);
  // Keeping 0 is raised to 1: the old archive goes and the new one stays.
  EXPECT_THAT(Run().value(), ::testing::EndsWith("pruned 1"));
  EXPECT_EQ(ScheduledArchives().size(), 1u);
}

TEST_F(BackupScheduleUnixTest, RefusesWithoutAPassphrase) {
  Setting("backup_schedule_enabled", "true");
  // Nine characters with the spaces but five without, so it is refused only because the length is
  // taken after trimming.
  config_.Set("BACKUP_PASSPHRASE", "  short  ");
  EXPECT_EQ(Run().error().Message(),
            "scheduled backups need BACKUP_PASSPHRASE (8+ characters) in the secrets store");
  EXPECT_TRUE(ScheduledArchives().empty());
}

}  // namespace
}  // namespace qv::backup
