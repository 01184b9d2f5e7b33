/*
 * Tests the ledger of skill uses, the detection of skills that an agent loaded by itself, and the
 * notices about changed or removed skills. They run against a test database and temporary folders,
 * with CLAUDE_CONFIG_DIR pointed at a folder of the test's own wherever a transcript matters.
 */
#include "skills/kit/usage.h"

#include <string>
#include <vector>

#include "os/fs.h"
#include "skills/kit/auto_use.h"
#include "skills/kit/notice.h"
#include "support/database.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"

namespace qv::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(UsageTest, RowsAreStampedOnceWhenTheTaskIsOver) {
  const test::Database db;
  const int64_t task = db.InsertTask({{"status", "running"}});
  const auto record = [&](const std::vector<SkillUse>& uses) {
    RecordSkillUses(Context::Background(), &db.Pool(), task, 0, "pi", "m", uses);
  };
  const auto finalize = [&](std::string_view status, int64_t tokens) {
    db.Exec("UPDATE tasks SET status = $1", status);
    // The context has ended before the call, so the stamps below land only if the update does not
    // depend on it.
    const CancelScope ended = Context::Background().WithCancel();
    ended.Cancel();
    FinalizeSkillUses(ended, &db.Pool(), task, tokens, 0.5);
  };
  // No skill has the id 999, so the first row is refused; the second must still be written.
  record({{"refused", 999, "", "called"}, {"a", 0, "sha", "attached"}});
  // "running" is not a final status, so this call stamps nothing and its token count of 1 shows up
  // nowhere.
  finalize("running", 1);
  finalize("test", 2);
  // This row opens after "a" was stamped, so the next call must close it and leave "a" with its
  // success and 2 tokens.
  record({{"b", 0, "sha", "auto"}});
  finalize("cancelled", 3);
  // concat_ws leaves out nulls, so the zero skill and run ids, stored as null, add nothing to the
  // text.
  EXPECT_THAT(
      db.All<std::string>("SELECT concat_ws(' ', skill_name, skill_id, run_id, outcome, tokens_total, "
                          "cost_usd) FROM skill_invocations ORDER BY id"),
      ElementsAre("a success 2 0.5000", "b cancelled 3 0.5000"));
}

TEST(AutoUseTest, ReadsTheOutputAndClaudesTranscript) {
  // Only the second line counts: its blank `skill` gives way to the command, and "/B now" yields
  // "b". The others are not JSON, not a tool use, a read of a file other than SKILL.md, and a
  // skill that the catalogue does not list.
  const std::string events = R"(not json
{"message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":" ","command":"/B now"}}]}}
{"message":{"content":[{"type":"text","name":"Skill","input":{"skill":"c"}},7]}}
{"message":{"content":[{"type":"tool_use","name":"Read","input":{"path":".claude/skills/c/notes.md"}}]}}
{"item":{"type":"command_execution","command":"cat .agents/skills/unlisted/SKILL.md"}})";
  test::TempDir home;
  const test::ScopedEnv env("CLAUDE_CONFIG_DIR", home.Path());
  // Names "a" through a path with backslashes, and stands only in the transcript, so finding "a"
  // shows that the transcript was read.
  home.Write("projects/p/s1.jsonl", R"({"message":{"content":[{"type":"tool_use","name":"Read",)"
                                    R"("input":{"file_path":"C:\\w\\.claude\\skills\\a\\SKILL.md"}}]}})");

  const std::vector<Skill> catalog = {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}};
  EXPECT_THAT(DetectAutoSkillUse("anthropic", catalog, events, "s1"), ElementsAre("a", "b"));
  // Without a session id there is no transcript to find, which leaves what the output shows.
  EXPECT_THAT(DetectAutoSkillUse("anthropic", catalog, events, ""), ElementsAre("b"));
  // Another vendor's run does not look at the transcript, even with the same session id.
  EXPECT_THAT(DetectAutoSkillUse("openai", catalog, events, "s1"), ElementsAre("b"));
  EXPECT_THAT(DetectAutoSkillUse("pi", catalog, events, "s1"), IsEmpty());
}

// Claude writes its transcript's folder, and may leave a link to a file outside or a pipe at its name.
TEST(AutoUseUnixTest, ATranscriptThatIsALinkOrAPipeIsNotRead) {
  const test::TempDir home;
  const test::TempDir outside;
  const test::ScopedEnv env("CLAUDE_CONFIG_DIR", home.Path());
  // Would yield "a" if it were read from either place, so an empty result means that the
  // transcript was passed over.
  const std::string read =
      R"({"message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"a"}}]}})";
  home.Mkdir("projects/p");
  const test::FedPipe pipe(home.Path("projects/p/piped.jsonl"), read);
  ASSERT_OK(os::Symlink(outside.Write("linked.jsonl", read), home.Path("projects/p/linked.jsonl")));
  const std::vector<Skill> catalog = {{.Name = "a"}};
  for (const char* session : {"piped", "linked"}) {
    EXPECT_THAT(DetectAutoSkillUse("anthropic", catalog, "", session), IsEmpty()) << session;
  }
  // An empty result alone could also come from reading the pipe and dropping the text; this rules
  // that out.
  EXPECT_EQ(pipe.Fed(), 0);
}

TEST(NoticeTest, TellsOfAChangedOrRemovedSkillOnly) {
  const test::Database db;
  const int64_t task = db.InsertTask();
  // With no event yet the earlier name is empty, so even a missing skill gives no notice.
  EXPECT_THAT(StaleSkillNotice(LastBoundSkill(Context::Background(), &db.Pool(), task), nullptr), IsEmpty());
  // The hash inserted last must win. If "older" were read back, the first check on `earlier` below
  // would report a change.
  for (const char* sha : {"older", "0123456789"}) {
    db.Insert("task_events", {{"task_id", task},
                              {"event_type", "skill_bound"},
                              {"payload", json::Object{{"skill", "a"}, {"sha256", sha}}}});
  }
  const BoundSkill earlier = LastBoundSkill(Context::Background(), &db.Pool(), task);
  const Skill skill{.Name = "a"};
  EXPECT_THAT(StaleSkillNotice(earlier, &skill, "0123456789"), IsEmpty());
  // First a skill of another name, then an earlier binding without a hash: neither can be called a
  // change.
  EXPECT_THAT(StaleSkillNotice({"other", "x"}, &skill, "new"), IsEmpty());
  EXPECT_THAT(StaleSkillNotice({"a", ""}, &skill, "new"), IsEmpty());
  EXPECT_THAT(StaleSkillNotice(earlier, &skill, "new"), HasSubstr("version is below —"));
  EXPECT_THAT(StaleSkillNotice(earlier, &skill, "new", "x\\a"),
              HasSubstr("is in `x/a/SKILL.md` (and below) —"));
  EXPECT_THAT(StaleSkillNotice(earlier, nullptr),
              HasSubstr("`a` you followed earlier in this task has been removed"));
  // The log shows the first eight characters of the hash "0123456789".
  EXPECT_THAT(SkillNoticeLog(earlier, &skill),
              HasSubstr(R"("a" changed since the previous run (01234567 → )"));
}

}  // namespace
}  // namespace qv::skills
