/*
 * Tests the template store against a test database whose migrations supply the built-in templates.
 * The fixture adds skill rows and can run the migrations again, and the tests go through the
 * public methods, turning to plain SQL for columns those do not expose. A skill that a step needs
 * must be added first, because every create, update and copy checks for it.
 */
#include "workflows/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "platform/migrate/migrate.h"
#include "skills/format/skill.h"
#include "skills/registry/registration.h"
#include "support/database.h"
#include "support/matchers.h"
#include "support/source_path.h"
#include "workflows/core/errors.h"

namespace qv::workflows {
namespace {

using qv::test::FailsAs;
using qv::test::FailsWith;
using qv::test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TemplatesTest : public ::testing::Test {
 protected:
  int64_t AddSkill(std::string_view name, bool enabled = true) {
    return db_.Insert("skills", {{"name", name}, {"path", "/skills/x"}, {"enabled", enabled}});
  }

  // Reads the stored steps afresh on each call, so it shows the effect of an earlier update or
  // replay.
  workflow::Definition Feature() { return Must(templates_.Get(ctx_, FeatureID())).Steps; }

  // Runs every migration file again, as an upgrade that changed them would.
  void ReplayMigrations() {
    // With the record of applied migrations gone, Up treats every file as new.
    db_.Exec("DELETE FROM schema_migrations");
    ASSERT_OK(migrate::Up(ctx_, db_.Pool(), migrate::Files(), logging::Default()));
  }
  int64_t FeatureID() { return db_.Get("SELECT id FROM workflow_templates WHERE name = 'feature'"); }

  const Context ctx_ = Context::Background();
  // Must stay above templates_, which takes its pool during construction.
  qv::test::Database db_;
  WorkflowTemplates templates_{db_.Pool()};
};

TEST_F(TemplatesTest, ListsBuiltInsFirst) {
  AddSkill("workflow-plan");
  Must(templates_.Create(ctx_, "alpha", "", {{.Key = "code", .Kind = "coding"}}));
  std::vector<std::string> names;
  for (const WorkflowTemplate& stored : Must(templates_.List(ctx_))) names.push_back(stored.Name);
  // By name alone "alpha" would come first; it stands last because built-ins lead the list.
  EXPECT_THAT(names, ElementsAre("bugfix", "feature", "multi-review", "alpha"));
  EXPECT_EQ(Feature().size(), 2u);
  EXPECT_EQ(Feature()[0].Contract->WordCap, 600);
}

TEST_F(TemplatesTest, CreateChecksNameStepsAndSkills) {
  const workflow::Definition coding = {{.Key = "code", .Kind = "coding"}};
  EXPECT_THAT(templates_.Create(ctx_, std::string(64, 'n'), "", coding), qv::test::IsOk());
  EXPECT_THAT(templates_.Create(ctx_, std::string(65, 'n'), "", coding),
              FailsWith("workflow: invalid request: the name is 1 to 64 characters"));
  EXPECT_THAT(templates_.Create(ctx_, "   ", "", coding), FailsAs(kErrWorkflowInvalid));
  // The accented letter takes two bytes, so this name has 64 characters in 65 bytes. It passes
  // only if the length is counted in characters.
  EXPECT_THAT(templates_.Create(ctx_, std::string(32, 'n') + "\u00e9" + std::string(31, 'n'), "", coding),
              qv::test::IsOk());
  EXPECT_THAT(templates_.Create(ctx_, "none", "", {}),
              FailsWith("workflow: invalid request: a template has 1 to 24 steps, not 0"));
  // The name is 66 characters as sent and 64 once trimmed, so it clears the length check and then
  // meets the first template made above.
  EXPECT_THAT(
      templates_.Create(ctx_, " " + std::string(64, 'n') + " ", "", coding),
      FailsWith("workflow: invalid request: a template named \"" + std::string(64, 'n') + "\" exists"));

  // The skill row exists but is switched off, which must be refused just like an absent one.
  AddSkill("workflow-plan", false);
  EXPECT_THAT(
      templates_.Create(ctx_, "plan", "", Feature()),
      FailsWith(R"(workflow: invalid request: step 1 "plan": the skill "workflow-plan" is not installed )"
                R"(or disabled)"));
  // The refusal comes before the insert, so no row may be left behind.
  EXPECT_EQ(db_.Count("workflow_templates WHERE name = 'plan'"), 0);

  const WorkflowTemplate stored = Must(templates_.Create(ctx_, " long ", std::string(2500, 'd'), coding));
  EXPECT_EQ(stored.Name, "long");
  EXPECT_EQ(stored.Description.size(), 2000u);
  EXPECT_FALSE(stored.Builtin);
  // The input sets just a key and a kind, so the label can come only from the cleaning step.
  EXPECT_EQ(stored.Steps[0].Label, "Code") << "stored cleaned";
}

TEST_F(TemplatesTest, BuiltInsKeepTheirNameAndStayOnceSaved) {
  // Needed even for the refused rename: Update checks the skills before it compares names, and
  // would otherwise fail with the skill message.
  AddSkill("workflow-plan");
  workflow::Definition steps = Feature();
  EXPECT_THAT(templates_.Update(ctx_, FeatureID(), "feature2", "", steps),
              FailsWith(R"(workflow: invalid request: the built-in "feature" keeps its name)"));
  steps[0].Instructions = "Keep it short.";
  Must(templates_.Update(ctx_, FeatureID(), "feature", "Plan → Implement", steps));
  EXPECT_EQ(db_.Get<bool>("SELECT customized FROM workflow_templates WHERE name = 'feature'"), true);

  // A replay of the schema refreshes a built-in the operator never saved, and leaves a saved one alone.
  db_.Exec("UPDATE workflow_templates SET steps = '[]' WHERE name = 'bugfix'");
  // The steps of "bugfix" were emptied with plain SQL, not through Update, so that row still
  // counts as never saved and must get its 2 steps back. "feature" was saved above and must keep
  // its edited instructions.
  ReplayMigrations();
  EXPECT_EQ(Feature()[0].Instructions, "Keep it short.");
  EXPECT_EQ(db_.Get("SELECT jsonb_array_length(steps) FROM workflow_templates WHERE name = 'bugfix'"), 2);

  EXPECT_THAT(
      templates_.Delete(ctx_, FeatureID()),
      FailsWith(
          R"(workflow: not allowed in its current state: "feature" is built in and cannot be deleted)"));
  EXPECT_THAT(templates_.Get(ctx_, 999999), FailsAs(kErrWorkflowNotFound));
  // Delete loads the template first, so an unknown id is an error rather than a delete that
  // quietly matches nothing.
  EXPECT_THAT(templates_.Delete(ctx_, 999999), FailsAs(kErrWorkflowNotFound));
}

TEST_F(TemplatesTest, DuplicateAndDelete) {
  AddSkill("workflow-plan");
  const WorkflowTemplate copy = Must(templates_.Duplicate(ctx_, FeatureID(), ""));
  EXPECT_EQ(copy.Name, "feature copy");
  EXPECT_FALSE(copy.Builtin);
  EXPECT_EQ(copy.Steps, Feature());
  // The blank name is trimmed to nothing and falls back to "feature copy", which the first copy
  // already holds.
  EXPECT_THAT(templates_.Duplicate(ctx_, FeatureID(), " "),
              FailsWith(R"(workflow: invalid request: a template named "feature copy" exists)"));
  // The copy is no built-in and may be renamed, so it is the name conflict that stops this update.
  EXPECT_THAT(templates_.Update(ctx_, copy.ID, "feature", "", copy.Steps),
              FailsWith(R"(workflow: invalid request: a template named "feature" exists)"));
  EXPECT_EQ(db_.Get<bool>("SELECT customized FROM workflow_templates WHERE id = $1", copy.ID), false);

  // Ties a workflow to the copy, to show what deleting a template does to workflows that name it.
  const int64_t repo = db_.InsertRepo();
  db_.Exec(R"(INSERT INTO workflows (key, title, repo_id, template, template_id, definition)
              VALUES ('WF-X-1', 't', $1, 'feature copy', $2, '[]'))",
           repo, copy.ID);
  EXPECT_OK(templates_.Delete(ctx_, copy.ID));
  // The workflow row outlives its template and merely loses the reference. Delete does not touch
  // that table, so the schema has to clear the column.
  EXPECT_EQ(db_.Count("workflows WHERE key = 'WF-X-1' AND template_id IS NULL"), 1);
}

// Installs the skills from the shipped preset files instead of bare rows, then copies each
// built-in. Duplicate runs the full check, so a built-in with invalid steps, or one naming a skill
// these presets do not supply, fails here.
TEST_F(TemplatesTest, ShippedPresetsLetEveryBuiltInPass) {
  const logging::Logger log;
  for (const char* name : {"workflow-plan", "code-review"}) {
    const std::optional<skills::Skill> skill = skills::ReadSkill(
        qv::test::SourcePath(fmt::format("share/skills/presets/{}/SKILL.md", name)), skills::Bodies::kKeep);
    // Stops the test at once, because the lines below dereference the skill.
    ASSERT_TRUE(skill) << name;
    EXPECT_EQ(skill->Name, name);
    EXPECT_OK(skills::UpsertSkillRow(ctx_, &db_.Pool(), log, *skill));
  }
  EXPECT_EQ(db_.Count("skills WHERE enabled AND name IN ('workflow-plan', 'code-review')"), 2);
  const std::string params =
      db_.Get<std::string>("SELECT parameters::text FROM skills WHERE name = 'code-review'");
  EXPECT_THAT(params, HasSubstr(R"("name": "since")"));
  EXPECT_THAT(params, ::testing::Not(HasSubstr("required")));
  for (const WorkflowTemplate& builtin : Must(templates_.List(ctx_))) {
    // Each copy takes its source's name plus " copy", so the copies do not clash with one another.
    EXPECT_THAT(templates_.Duplicate(ctx_, builtin.ID, ""), qv::test::IsOk()) << builtin.Name;
  }
}

}  // namespace
}  // namespace qv::workflows
