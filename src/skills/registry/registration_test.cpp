/*
 * Runs skill registration against a test database and checks the rows it leaves behind. Two ways
 * lead in: some tests hand made-up scan reports to UpsertScannedSkillRow, others write skill
 * folders under the configuration root and call Sync. Order matters in both, because a later scan
 * or sync meets the row that an earlier one left, and most checks are about what survives that
 * meeting.
 */
#include "skills/registry/registration.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "skills/format/testing.h"
#include "skills/package/testing.h"
#include "skills/registry/rows.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::WriteSkill;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RegistrationTest : public ::testing::Test {
 protected:
  Result<int64_t> Sync() { return SyncSkillRows(ctx_, &db_.Pool(), log_.Logger()); }

  const Context ctx_ = Context::Background();
  test::LogCapture log_;
  test::ScopedConfig config_;
  test::Database db_;
};

// The scans of one case hit the same row one after another. A block disables whatever the
// provenance, a warning only when the skill is untrusted, and a later ok does not enable again:
// ok, blocked, ok ends disabled.
TEST_F(RegistrationTest, ScansOnlyEverDisable) {
  const struct {
    std::vector<std::string> Scans;
    Provenance From;
    bool Enabled;
  } cases[] = {
      {{"warn"}, Provenance::kTrusted, true},          {{"warn"}, Provenance::kUntrusted, false},
      {{"blocked"}, Provenance::kTrusted, false},      {{"ok", "warn"}, Provenance::kTrusted, true},
      {{"ok", "warn"}, Provenance::kUntrusted, false}, {{"ok", "blocked", "ok"}, Provenance::kTrusted, false},
      {{"", "ok"}, Provenance::kUntrusted, true},
  };
  for (const auto& [scans, provenance, enabled] : cases) {
    // Each case has to start with an insert; a row left by the case before would bring its own
    // enabled flag along.
    db_.Exec("DELETE FROM skills");
    for (const std::string& status : scans) {
      ASSERT_OK(UpsertScannedSkillRow(ctx_, &db_.Pool(), {}, {.Status = status}, {.Name = "a"}, provenance));
    }
    EXPECT_EQ(db_.Get<bool>("SELECT enabled FROM skills"), enabled) << ::testing::PrintToString(scans);
  }
}

TEST_F(RegistrationTest, AWarningThatTheOperatorAcceptedDoesNotDisableAgain) {
  const auto upsert = [&] {
    return UpsertScannedSkillRow(ctx_, &db_.Pool(), {}, {.Status = "warn"}, {.Name = "a"},
                                 Provenance::kUntrusted);
  };
  ASSERT_OK(upsert());
  ASSERT_OK(SetSkillsEnabled(ctx_, db_.Pool(), {"a"}, true));
  // The same warning comes a second time. The operator could enable the row because it was only
  // warned, not blocked, and this upsert must leave that choice alone.
  ASSERT_OK(upsert());
  EXPECT_FALSE(IsSkillDisabled(ctx_, db_.Pool(), "a"));
}

TEST_F(RegistrationTest, APromptOnlySkillKeepsNoBody) {
  ASSERT_OK(UpsertScannedSkillRow(ctx_, &db_.Pool(), log_.Logger(), {},
                                  {.Name = "a", .Body = "Licensed text.", .PromptOnly = true},
                                  Provenance::kUntrusted));
  // The empty report passed in is stored with the status unknown, and the row stays enabled
  // although the skill is untrusted.
  EXPECT_EQ(db_.Count("skills WHERE body = '' AND enabled AND NOT store_on_disk AND scan_report = $1",
                      R"({"status": "unknown", "findings": [], "files": 0, "bytes": 0})"),
            1);
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(RegistrationTest, ASyncRegistersTheIndexAndKeepsWhatWasMeasured) {
  WriteSkill(config_.Root(), "skills/a", "version: 3\n", test::kSuspectBody);
  // Two rows: the skill just written and skills-index.
  ASSERT_THAT(Sync(), test::IsOkAnd(2));
  EXPECT_THAT(log_.Text(), HasSubstr("msg=skill_scanned skill=a source=local status=warn warn=1 blocked=0"));
  ASSERT_OK(RecordExport(ctx_, db_.Pool(), {.Name = "a", .Version = "3"}));
  ASSERT_OK(RecordEval(ctx_, db_.Pool(), "a", 0, 50));
  // Library 7 does not own this row, so its 99 must not replace the 50 recorded under 0, which
  // matches a NULL source_id.
  ASSERT_OK(RecordEval(ctx_, db_.Pool(), "a", 7, 99));

  WriteSkill(config_.Root(), "skills/a", "version: 4\nlicense: MIT\n");
  ASSERT_OK(Sync());
  const RowFacts facts = SkillRowFacts(ctx_, &db_.Pool(), "a", 0);
  EXPECT_EQ(facts.LastExportVersion, "3");
  EXPECT_EQ(facts.EvalPassRate, 50);
  EXPECT_EQ(db_.Count("skills WHERE version = '4' AND meta->>'license' = 'MIT' AND source_id IS NULL"), 1);
}

TEST_F(RegistrationTest, OneUnstorableSkillDoesNotHoldUpTheRest) {
  for (const char* dir : {"skills/a", "skills/z"}) WriteSkill(config_.Root(), dir);
  // Gives a and z enabled rows first, so that the second sync has something to disable.
  ASSERT_OK(Sync());
  WriteSkill(config_.Root(), "skills/a", "version: 12345678901234567\n", test::kHostileBody);
  WriteSkill(config_.Root(), "skills/b", "domain: abcdefghijklmnopq\n");
  WriteSkill(config_.Root(), "skills/c");
  WriteSkill(config_.Root(), "skills/z", "", test::kHostileBody);

  // The failure on a is what the caller gets to see, yet c is registered and z is disabled after
  // it.
  EXPECT_THAT(Sync(), test::FailsWith(StartsWith("could not register skill \"a\": ")));
  EXPECT_THAT(db_.All<std::string>("SELECT name FROM skills WHERE enabled ORDER BY name"),
              ElementsAre("c", "skills-index"));
  // The new version of a could not be stored, so the old one stays, but the verdict of its scan
  // still reaches the row.
  EXPECT_EQ(db_.Count("skills WHERE name = 'a' AND version = '1' AND scan_status = 'blocked'"), 1);
}

}  // namespace
}  // namespace qv::skills
