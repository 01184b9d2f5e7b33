#include "skills/lookup/local.h"

#include <string>
#include <vector>

#include "platform/config/testing.h"
#include "skills/format/testing.h"
#include "skills/lookup/find.h"
#include "skills/lookup/skills_index.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using test::WriteSkill;
using ::testing::StartsWith;

class LocalSkillsTest : public ::testing::Test {
 protected:
  const test::ScopedConfig config_;
  const test::TempDir& root_ = config_.Root();
  const Context ctx_ = Context::Background();
};

TEST_F(LocalSkillsTest, AQualifiedNameFindsAShadowedSkill) {
  WriteSkill(root_, "skills/a");
  WriteSkill(root_, "skills/presets/a");
  const SkillSources sources = LoadSkillSources(ctx_, nullptr);
  EXPECT_EQ(FindSkill(ctx_, sources, "a").value().Source, "local");
  EXPECT_EQ(FindSkill(ctx_, sources, "Preset: A").value().Source, "preset");
  for (const char* name : {"A", ":a", "a:", "other:a"}) EXPECT_FALSE(FindSkill(ctx_, sources, name)) << name;
  EXPECT_FALSE(LoadSkill("preset:a"));
}

TEST_F(LocalSkillsTest, ResolvesTheSkillThatATaskCalls) {
  const test::Database db;
  const auto resolve = [&](int64_t task) { return ResolveTaskSkill(ctx_, &db.Pool(), task); };
  EXPECT_FALSE(Must(resolve(db.InsertTask())));
  EXPECT_THAT(resolve(999), FailsWith("could not look up the task's skill: no rows in result set"));

  const int64_t task = db.InsertTask({{"skill_id", db.Insert("skills", {{"name", "a"}, {"path", ""}})},
                                      {"skill_params", json::Object{{"n", 3}}}});
  EXPECT_THAT(resolve(task), FailsWith(R"(skill "a" is registered but not found in any enabled library)"));
  WriteSkill(root_, "skills/a");
  const CalledSkill called = Must(resolve(task)).value();
  EXPECT_EQ(called.Skill.Body, "Do it.");
  EXPECT_EQ(called.Values.at("n"), "3");
  db.Exec("UPDATE skills SET enabled = FALSE");
  EXPECT_THAT(resolve(task), FailsWith(R"(skill "a" is disabled)"));
}

TEST_F(LocalSkillsTest, SavesWhereTheSkillLivesAndNeverOverOthers) {
  const std::string nested = WriteSkill(root_, "skills/team/review");
  root_.Write("skills/team/review/notes.md", "kept");
  EXPECT_THAT(SaveSkill({.Name = "review", .Body = "New"}), IsOkAnd(nested));
  EXPECT_EQ(LoadSkill("review").value().Body, "New");
  EXPECT_TRUE(root_.Exists("skills/team/review/notes.md"));
  EXPECT_THAT(SaveSkill({.Name = "fresh"}), IsOkAnd(root_.Path("skills/fresh/SKILL.md")));

  EXPECT_THAT(SaveSkill({.Name = "team"}), FailsAs(kErrSkillNameTaken));
  EXPECT_THAT(SaveSkill({.Name = "presets"}), FailsAs(kErrSkillNameTaken));
  EXPECT_THAT(SaveSkill({.Name = "../up"}), FailsWith(StartsWith(R"(invalid skill name "../up": )")));
}

TEST_F(LocalSkillsTest, DeletesOnlyTheSkillsOwnFolder) {
  WriteSkill(root_, "skills/team/review");
  WriteSkill(root_, "skills/presets");
  root_.Write("skills/other/SKILL.md", test::SkillText("different"));
  root_.Write("skills/SKILL.md", test::SkillText("top"));
  for (const char* name : {"team", "presets", "other"}) {
    EXPECT_THAT(DeleteSkillFiles(name), FailsAs(kErrSkillNotFound));
  }
  EXPECT_THAT(DeleteSkillFiles("top"), FailsWith(R"(skill "top" is not inside the skills directory)"));
  EXPECT_THAT(DeleteSkillFiles(".."), FailsWith(R"(invalid skill name "..")"));

  EXPECT_OK(DeleteSkillFiles("review"));
  EXPECT_FALSE(root_.Exists("skills/team/review"));
  EXPECT_TRUE(root_.Exists("skills/team"));
}

TEST_F(LocalSkillsTest, IndexIsKeptCurrentUntilTheOperatorTakesItOver) {
  std::vector<Skill> skills = {
      {.Name = "tdd", .Description = "Test\nfirst", .Params = {{"target", "", true}, {"mode"}}},
      {.Name = "skills-index"}};
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(false));
  root_.Mkdir("skills");
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(true));
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(false));

  skills.push_back({.Name = "code-review", .UserInvoked = true, .ShortDescription = "Reviews"});
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(true));
  EXPECT_THAT(LoadSkill("skills-index").value().Body, ::testing::EndsWith(R"(forcing one.

## Called by name — a Skill task or the user
- `/code-review` — Reviews

## Picked up by agents when the task fits — or attach them to a task
- `/tdd` — Test first (parameters: target*, mode)

## Typical flows
- Building it → a coding task with `tdd` attached → `code-review` before it ships)"));

  // What grill-me's interview agrees is the design of a change, which the coding task then builds.
  skills.push_back({.Name = "grill-me"});
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(true));
  EXPECT_THAT(
      LoadSkill("skills-index").value().Body,
      ::testing::HasSubstr("\n- New feature or vague idea → `/grill-me` until the design is agreed → a "
                           "coding task from its *Ready-to-run task* block\n"));

  WriteSkill(root_, "skills/skills-index", "generated: false\n");
  EXPECT_THAT(WriteSkillsIndex(skills), IsOkAnd(false));
}

}  // namespace
}  // namespace qv::skills
