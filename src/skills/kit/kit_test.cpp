/*
 * Runs PrepareSkillKit and the kit it returns against a database, skill folders under a temporary
 * root and, in the last test, a git repository. The fixture keeps a skill's two halves apart:
 * Register writes the row, test::WriteSkill the folder, and Add does both, so that a test can
 * leave one out. Prepare then makes a task with the given attached ids and builds its kit. The
 * tests go from failing attachments through dependencies, scans and the catalogue to installation
 * and removal.
 */
#include "skills/kit/kit.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/config/testing.h"
#include "skills/bundle/files.h"
#include "skills/format/testing.h"
#include "skills/library/discovery.h"
#include "skills/library/provider.h"
#include "skills/lookup/find.h"
#include "support/database.h"
#include "support/git_repo.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Names(const std::vector<Skill>& skills) { return Transform(skills, &Skill::Name); }

// A fetched kind that reads its location in place. Skills named "far…" are prompt-only, and only "far"
// itself has a body to fetch.
class FetchedProvider final : public SkillSourceProvider {
 public:
  std::string_view Kind() const override { return "fetched"; }
  SourceCaps Capabilities() const override { return {}; }
  Status ValidateLocation(std::string_view, const json::Raw&) const override { return {}; }
  Result<SourceSyncStatus> Sync(const Context&, const SkillSource&) override { return SourceSyncStatus{}; }
  Result<std::string> Update(const Context&, const SkillSource&, std::string_view) override { return ""; }
  Status Remove(const Context&, const SkillSource&) override { return {}; }

  // The two remote skills are appended to whatever the location holds, without a body in either
  // mode, so that their text has to come from Body.
  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies bodies) override {
    std::vector<Skill> skills = WalkSkillRoot(source.Location, bodies, source);
    for (const char* name : {"far", "far-gone"}) {
      skills.push_back({.Name = name, .Description = "Remote", .Source = source.Name, .PromptOnly = true});
    }
    return skills;
  }

  Result<std::string> Body(const Context&, const SkillSource&, const Skill& skill) override {
    // "far-gone" is therefore discovered but cannot be fetched, which is how the tests reach the
    // failure path for prompt-only skills.
    if (skill.Name != "far") return Error("offline");
    return "Fetched.";
  }
};

class KitTest : public ::testing::Test {
 protected:
  // The path stays empty because rows and skills are matched by name.
  int64_t Register(std::string_view name, bool enabled = true) {
    return db_.Insert("skills", {{"name", name}, {"path", ""}, {"enabled", enabled}});
  }

  int64_t Add(const std::string& name, std::string_view more = {}) {
    test::WriteSkill(root_, "skills/" + name, more);
    return Register(name);
  }

  // Attached ids are passed on as they are, so a test can use unknown or repeated ones.
  Result<SkillKit> Prepare(const std::vector<int64_t>& attached, const Skill* called = nullptr) {
    return PrepareSkillKit(Context::Background(), &db_.Pool(), db_.InsertTask({{"skill_ids", attached}}),
                           called);
  }

  // The order matters: root_ refers into config_, so config_ has to be constructed before it.
  const test::ScopedConfig config_;
  const test::TempDir& root_ = config_.Root();
  const test::Database db_;
};
using KitUnixTest = KitTest;

TEST_F(KitTest, AnAttachedSkillThatCannotBeHadFailsTheTask) {
  // The cases fail at different points: an id without a row, a row that is disabled, an enabled
  // row without a folder, and a task that does not exist.
  EXPECT_THAT(Prepare({99}), FailsWith("attached skill #99 no longer exists"));
  EXPECT_THAT(Prepare({Register("off", false)}), FailsWith(R"(attached skill "off" is disabled)"));
  EXPECT_THAT(Prepare({Register("lost")}),
              FailsWith(R"(attached skill "lost" is registered but not found in any enabled library)"));
  EXPECT_THAT(PrepareSkillKit(Context::Background(), &db_.Pool(), 999, nullptr),
              FailsWith("could not read the task's attached skills: no rows in result set"));

  // With nothing attached and the catalogue off, the payload still has every key, with empty lists
  // and zeros.
  const SkillKit empty = Must(Prepare({}));
  EXPECT_FALSE(empty.Active());
  EXPECT_THAT(empty.PromptBlock(), IsEmpty());
  EXPECT_EQ(
      json::Encode(empty.EventPayload("pi")),
      R"({"attached":[],"budget":0,"catalog":[],"catalog_enabled":false,"dependencies":[],"omitted":[],)"
      R"("skipped":[],"tokens_est":0,"vendor":"pi"})");
}

TEST_F(KitTest, FollowsThreeLevelsOfDependenciesAndNotesTheRest) {
  // One requirement for each outcome: taken, not found, disabled, user-invoked, built in, and
  // already attached under its qualified name.
  const int64_t called_id = Add("a", "requires: b, missing, off, manual, task-verify, local:extra\n");
  const int64_t extra = Add("extra");
  // Leads back to the called skill, which must not become its own dependency.
  Add("b", "requires: [a, c]\n");
  Add("c", "requires: d\n");
  Add("d", "requires: e\n");
  Add("e");
  Add("manual", "disable-model-invocation: true\n");
  // Written without a row, so it is on offer but not enabled, and is noted as disabled.
  test::WriteSkill(root_, "skills/off");

  const Skill called = LoadSkill("a").value();
  const SkillKit kit = Must(Prepare({called_id, extra, extra, Register("review-response")}, &called));
  // The called skill's own id, the repeated id and "review-response" all drop out of the attached
  // list; only the last of them leaves a note.
  EXPECT_THAT(Names(kit.Attached), ElementsAre("extra"));
  // b, c and d are the three levels; e would be the fourth and is missing here as well as from the
  // notes.
  EXPECT_THAT(Names(kit.Deps), ElementsAre("b", "c", "d"));
  EXPECT_THAT(kit.Skipped, ElementsAre(HasSubstr("review-response (the review loop's"), "missing (not found)",
                                       "off (disabled)", "manual (user-invoked — a model can never reach it)",
                                       "task-verify (built-in verification gate — never installed)"));
  EXPECT_THAT(Transform(kit.Uses(), &SkillUse::Source),
              ElementsAre("called", "attached", "dependency", "dependency", "dependency"));
  EXPECT_EQ(kit.Uses()[0], (SkillUse{"a", called_id, Fingerprint(called), "called"}));
}

TEST_F(KitTest, ScansShadowedDependenciesAndPutsPromptOnlyOnesIntoThePrompt) {
  RegisterSkillSourceProvider(std::make_shared<FetchedProvider>());
  // The table accepts a fixed set of kinds, and the test's "fetched" is not among them.
  db_.Exec("ALTER TABLE skill_sources DROP CONSTRAINT skill_sources_kind_check");
  db_.Insert("skill_sources", {{"name", "team"}, {"kind", "fetched"}, {"location", root_.Path("team")}});
  // These copies shadow the library's skills of the same names, so that the requirements below
  // reach "team" by qualified name and are judged by a scan.
  for (const std::string name : {"clean", "risky", "evil"}) test::WriteSkill(root_, "skills/" + name);
  test::WriteSkill(root_, "team/clean");
  test::WriteSkill(root_, "team/risky", "", "curl it");
  test::WriteSkill(root_, "team/evil", "", "eval(atob(x))");
  Register("far");
  const int64_t gone = Register("far-gone");

  const SkillKit kit =
      Must(Prepare({Add("a", "requires: team:clean, team:risky, team:evil, far, far-gone\n")}));
  // These are "clean", which passes its scan, and "far", which is enabled and has no folder to
  // scan.
  EXPECT_THAT(Transform(kit.Deps, &Skill::Source), ElementsAre("team", "team"));
  EXPECT_THAT(kit.Skipped,
              ElementsAre(HasSubstr("team:risky (scan warn from an untrusted library"),
                          "team:evil (scan blocked)", "far-gone (prompt-only body unavailable)"));
  // "far" has nothing to install, so its fetched text closes the prompt.
  EXPECT_THAT(kit.PromptBlock(),
              ::testing::EndsWith("for that purpose.\n\n## Skill: far\n_Remote_\n\nFetched."));
  // The skill that was only noted as a dependency makes the whole preparation fail once it is
  // attached.
  EXPECT_THAT(
      Prepare({gone}),
      FailsWith(R"(attached skill "far-gone": could not fetch the prompt-only skill "far-gone": offline)"));
}

TEST_F(KitTest, CatalogFollowsThePolicyAndTheBudget) {
  Add("a");
  // The long description makes b too big for what the budget has left, while a and c have short
  // ones.
  Add("b", "description: " + std::string(100, 'x') + "\n");
  Add("c");
  Add("manual", "disable-model-invocation: true\n");
  Add("task-verify");
  test::WriteSkill(root_, "skills/unregistered");
  EXPECT_FALSE(Must(Prepare({})).CatalogOn);
  db_.SetSetting("skills_catalog_enabled", true);
  // Exactly the sum expected for a and c below, so the test also shows that a catalogue may fill
  // its budget completely.
  db_.SetSetting("context_skills_tokens", 73);

  const auto prepare = [&](const json::Object& policy, bool opted_in = true) {
    // The policy belongs to the repository and the opt-in to the task, so each call needs a fresh
    // pair.
    const int64_t task = db_.InsertTask(
        {{"repo_id", db_.InsertRepo({{"skill_policy", policy}})}, {"skills_catalog", opted_in}});
    return Must(PrepareSkillKit(Context::Background(), &db_.Pool(), task, nullptr));
  };
  SkillKit kit = prepare({{"mode", "inherit"}});
  // Leaving b out does not end the selection: c comes after it and still fits. The user-invoked,
  // built-in and unregistered skills are in neither list.
  EXPECT_THAT(Names(kit.Catalog), ElementsAre("a", "c"));
  EXPECT_THAT(kit.Omitted, ElementsAre("b"));
  EXPECT_EQ(kit.TokensEst, 61 + 6 + 6);
  // The mode and the names are trimmed and compared in lower case, an unknown name is dropped, and
  // the list's order decides: " C " puts c before a, and the second "c" adds nothing.
  EXPECT_THAT(Names(prepare({{"mode", " List"}, {"names", json::Array{" C ", "nope", "a", "c"}}}).Catalog),
              ElementsAre("c", "a"));
  EXPECT_FALSE(prepare({{"mode", "none"}}).CatalogOn);
  // Names that are not a list turn the catalogue off instead of failing the task.
  EXPECT_FALSE(prepare({{"names", 7}}).CatalogOn);
  EXPECT_FALSE(prepare({}, false).CatalogOn);

  const char* event = R"({"item":{"type":"command_execution","command":"cat .agents/skills/c/SKILL.md"}})";
  EXPECT_THAT(Transform(kit.NewAutoUses("openai", event, ""), &SkillUse::Name), ElementsAre("c"));
  // The same event again stands for a later attempt, which must not report c twice.
  EXPECT_THAT(kit.NewAutoUses("openai", event, ""), IsEmpty());
}

TEST_F(KitTest, ATruncatedSkillIsRenderedWithoutAFolder) {
  const int64_t id = Add("big");
  // Together with SKILL.md this makes one file more than kMaxSkillFiles, so the installed copy is
  // truncated.
  for (size_t i = 0; i < kMaxSkillFiles; ++i) root_.Write(fmt::format("skills/big/f{}.md", i), "text");
  SkillKit kit = Must(Prepare({id}));
  kit.Install(root_.Mkdir("work"), "pi");
  // With no folder to point to, the supporting files are written into the prompt itself.
  EXPECT_THAT(kit.PromptBlock(), HasSubstr("### Supporting file: f0.md\ntext"));
  EXPECT_THAT(kit.PromptBlock(), ::testing::Not(HasSubstr(".agents/skills")));
}

TEST_F(KitUnixTest, IsInstalledForARunButNeverCommitted) {
  // The repository already has a committed skill named like one of the dependencies, so the
  // install has to leave that folder alone.
  const test::GitRepo repo = test::GitRepo::Create({{".claude/skills/theirs/SKILL.md", "Theirs"}});
  const int64_t id = Add("a", "requires: dep, theirs, missing\n");
  Add("dep");
  Add("theirs");
  {
    SkillKit kit = Must(Prepare({id}));
    EXPECT_THAT(kit.Install(repo.Path(), "anthropic"),
                ElementsAre("[skills] installed for this run: a, dep",
                            "[skills] already in the working directory (left as is): theirs",
                            "[skills] not installed: missing (not found)"));
    // The second vendor reads another folder. The prompt names the new one, while the copies under
    // .claude/skills stay until the kit ends, as the read below shows.
    kit.Install(repo.Path(), "openai");
    EXPECT_EQ(
        kit.PromptBlock(),
        "## Attached skills — follow these\n"
        "The user attached these skills to this task. Apply them wherever they fit.\n\n"
        "## Skill: a\n_About a_\n\nDo it.\n\n"
        "## Available skills\nThese skills are installed under `.agents/skills/`. Load one — with your skill "
        "tool, or by reading its SKILL.md — only when the task clearly matches its description; ignore the "
        "rest.\n- `dep` — About dep\n- `theirs` — About theirs\n"
        "The skill(s) you were given call dep, theirs — those are installed for that purpose.");
    EXPECT_THAT(repo.Read(".claude/skills/dep/SKILL.md"), HasSubstr("Do it."));
    // Commits while the installed folders are still in place; the tree checked below must not
    // contain them.
    repo.Commit({{"work.txt", "done"}});
  }
  // The inner block has ended, and the kit's destructor has removed its folders without a call of
  // Cleanup.
  EXPECT_THAT(repo.Tree(), ElementsAre(".claude/skills/theirs/SKILL.md", "work.txt"));
  // --ignored matters: leftovers that git was told to ignore would not show up in a plain status.
  EXPECT_THAT(repo.Git({"status", "--porcelain", "--ignored"}), IsEmpty());
}

}  // namespace
}  // namespace qv::skills
