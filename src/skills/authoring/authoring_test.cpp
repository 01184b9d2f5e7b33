/*
 * Tests saving a skill draft, gathering a task's material and the signature of a task title. The
 * fixture gives each test its own configuration root, secrets and database, and Save runs the
 * whole path from validation to the file and the row. Several inputs are sized to end exactly at a
 * limit or to break two rules at once, so the expected text also fixes the order of the checks.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/config/testing.h"
#include "skills/authoring/draft_task.h"
#include "skills/authoring/save_draft.h"
#include "skills/authoring/suggestion.h"
#include "skills/bundle/files.h"
#include "skills/format/testing.h"
#include "skills/lookup/find.h"
#include "skills/package/testing.h"
#include "support/database.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AuthoringTest : public ::testing::Test {
 protected:
  // The hash is empty by default, which stands for an assistant that has not read the skill it
  // would replace.
  Result<std::string> Save(std::string_view name, std::string_view content, std::string_view sha256 = {}) {
    return SaveSkillDraft(ctx_, &db_.Pool(), {}, {name, content, sha256});
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  // The value contains markup on purpose: dropping the tags or decoding entities changes whether
  // the redactor can recognise it.
  test::ScopedSecrets secrets_{{{"global/KEY", "s3cr3t<b>value"}}};
  test::Database db_;
};

TEST_F(AuthoringTest, RefusesUnsafeDraftsAndWritesNothing) {
  test::WriteSkill(config_.Root(), "share/skills/presets/shipped");
  // 131072 times two bytes plus one is 262145, a single byte over the limit of 262144.
  const std::string oversized = Repeat("a ", 128 << 10) + "a";
  // This draft is also too large, so the message shows that the name is tested first, and after
  // lowercasing.
  EXPECT_THAT(Save("Bad Name", oversized), FailsWith("invalid skill name \"bad name\""));
  EXPECT_THAT(Save("a", oversized), FailsWith("the draft is larger than 256 KB"));
  EXPECT_THAT(Save("a", "Use s3cr3t<b>value"),
              FailsWith("the draft contains a value from the secrets store"));
  EXPECT_THAT(Save("a", "---\nname: a\n---\n"), FailsWith("the draft has no instructions"));
  EXPECT_THAT(Save("a", test::kHostileBody), FailsWith(StartsWith("the draft was refused — ")));
  EXPECT_THAT(
      Save("shipped", "Do it."),
      FailsWith("\"shipped\" comes from the \"preset\" library and is read-only — propose a new name"));
  EXPECT_FALSE(config_.Root().Exists("skills"));
  // Without its first byte the text is exactly 262144 bytes long and passes, so the limit itself
  // is allowed. The null database is accepted too.
  EXPECT_OK(ValidateSkillDraft(ctx_, nullptr, {"a", std::string_view(oversized).substr(1), ""}));
}

TEST_F(AuthoringTest, ReplacesASkillOnlyWithItsFingerprintAndScansItsOtherFiles) {
  EXPECT_THAT(Save(" Mine ", test::SkillText("other")), IsOkAnd(StartsWith("Skill /mine created (")));
  const std::string current = Fingerprint(*LoadSkill("mine"));
  // The refusal has to carry the current fingerprint, since that is what the assistant needs for
  // another attempt.
  EXPECT_THAT(Save("mine", "Second.", "stale"), FailsWith(HasSubstr("(sha256 " + current + ")")));
  EXPECT_THAT(Save("mine", "Second.", " " + current + " "), IsOkAnd(StartsWith("Skill /mine updated (")));
  EXPECT_EQ(db_.Get<std::string>("SELECT body FROM skills WHERE name = 'mine'"), "Second.");

  // The new text is harmless and the hash is right, so the refusal can come only from the other
  // file in the folder.
  config_.Root().Write("skills/mine/run.sh", test::kHostileBody);
  EXPECT_THAT(Save("mine", "Third.", Fingerprint(*LoadSkill("mine"))), FailsWith(HasSubstr("run.sh")));
}

TEST_F(AuthoringTest, MaterialIsRedactedBeforeItIsCut) {
  const std::string secret = "s3cr3t<b>value";
  // The secret becomes the 12 characters "[global/KEY]". After 5995 letters the limit of 6000
  // leaves five of them, "[glob"; cutting first would have left a piece of the secret itself.
  const int64_t id = db_.InsertTask({{"task_key", "A-1"},
                                     {"title", secret},
                                     {"description", Repeat("d", 5995) + "s3cr3t&lt;b&gt;value"},
                                     {"acceptance", Repeat("a", 1995) + secret}});
  // Redacted, this is 12 + 7995 = 8007 characters. Keeping the last 8000 drops "[global", so the
  // message starts with "/KEY]".
  db_.Insert("task_runs",
             {{"task_id", id}, {"status", "success"}, {"claude_output", secret + Repeat("o", 7995)}});
  // This run is newer but failed, so the successful one still supplies the output; both count,
  // which makes one retry.
  db_.Insert("task_runs", {{"task_id", id}, {"status", "failed"}, {"claude_output", "later"}});
  for (const char* kind : {"timeout", "", "timeout"}) {
    db_.Insert(
        "task_events",
        {{"task_id", id}, {"event_type", "error_classified"}, {"payload", json::Object{{"class", kind}}}});
  }

  const DraftMaterial material =
      GatherDraftMaterial(ctx_, db_.Pool(), Must(LoadDraftTask(ctx_, db_.Pool(), "A-1")));
  EXPECT_EQ(material.Title, "[global/KEY]");
  EXPECT_EQ(Tail(material.Description, 6), "d[glob");
  EXPECT_EQ(Tail(material.AcceptanceCriteria, 6), "a[glob");
  EXPECT_EQ(Cap(material.FinalMessage, 6), "/KEY]o");
  EXPECT_THAT(material.ErrorClasses, ::testing::ElementsAre("timeout"));
  EXPECT_EQ(material.Retries, 1);
}

TEST(TaskSignatureTest, DependsOnTheFiveLongestDistinctiveWords) {
  // "fix" and "the" are stop words and "tests" counts once, which leaves one word, too few for a
  // signature.
  EXPECT_EQ(TaskSignature(7, "coding", "Fix the tests, the TESTS"), "");
  EXPECT_EQ(TaskSignature({}, "coding", "<b>Parser</b> for login"),
            crypto::Sha1Hex("none|coding|login parser"));
  // "migration" is longest, then five words of five letters compete for four places. The alphabet
  // decides, so "zebra" drops out, as does the shorter "yak".
  EXPECT_EQ(TaskSignature(7, "skill", "zebra yak migration delta cargo bravo alpha"),
            crypto::Sha1Hex("7|skill|alpha bravo cargo delta migration"));
}

}  // namespace
}  // namespace qv::skills
