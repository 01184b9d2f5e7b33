/*
 * Tests how skills are found in folders, how libraries are listed and ranked, and how the folder
 * provider behaves. Most tests build a small tree, run the search and compare the skills as
 * "name@folder", which checks the names, the places and the order at once.
 */
#include "skills/library/discovery.h"

#include <string>
#include <vector>

#include "os/fs.h"
#include "platform/config/testing.h"
#include "skills/format/testing.h"
#include "skills/library/folders.h"
#include "skills/library/provider.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::Must;
using test::WriteSkill;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Places(const std::vector<Skill>& skills) {
  return Transform(skills, [](const Skill& skill) { return skill.Name + "@" + skill.RelPath; });
}

TEST(DiscoveryTest, WalksOnlyWhereSkillsMayBe) {
  test::TempDir root;
  root.Write("SKILL.md", test::SkillText("top"));
  // Past the root, each folder tries one rule: the depth limit, hidden folders, node_modules,
  // exclusion by name and by path, and the inside of a skill.
  for (const char* dir : {"1/2/3/four", "1/2/3/4/five", ".git/a", "node_modules/b", "x/SCRATCH/c",
                          "team/old/d", "old", "old/inner", "My Tool", "My Tool/sub"}) {
    WriteSkill(root, dir);
  }
  root.Write("Renamed/SKILL.md", test::SkillText("Not Valid"));
  // "My Tool" is no valid name, so the search goes on into it and finds "sub", while "old" is a
  // skill and hides "old/inner". The exclusion "/team/old/" does not touch the top-level "old",
  // and the empty one excludes nothing.
  EXPECT_THAT(Places(WalkSkillRoot(root.Path(), Bodies::kDrop, {.Exclude = {" Scratch", "/team/old/", ""}})),
              ElementsAre("top@", "four@1/2/3/four", "sub@My Tool/sub", "renamed@Renamed", "old@old"));
}

TEST(DiscoveryTest, TheFirstOfANameShadowsTheRest) {
  const test::ScopedConfig config;
  for (const char* dir : {"skills/z", "skills/presets/z", "team/a/x", "team/b/x"}) {
    WriteSkill(config.Root(), dir);
  }
  // Without a database this gives just the built-in libraries; the two added below come after them
  // and so lose any clash of names.
  SkillSources sources = LoadSkillSources(Context::Background(), nullptr);
  // A kind without a provider must add no skills and not disturb the other libraries.
  sources.push_back({.Name = "odd", .Kind = "unheard-of"});
  sources.push_back({.ID = 7, .Name = "team", .Kind = "dir", .Location = config.Root().Path("team")});

  const Discovered found = DiscoverSkillsFrom(Context::Background(), sources, Bodies::kKeep);
  EXPECT_THAT(Places(found.Skills), ElementsAre("x@a/x", "z@z"));
  EXPECT_EQ(found.Find("x")->SourceID, 7);
  EXPECT_EQ(found.Find("y"), nullptr);
  // Shadowing works between libraries, where the local "z" beats the preset one, and within one,
  // where a/x is found before b/x. The preset "z" is reported once, so the local library does not
  // offer it as well.
  EXPECT_THAT(found.Shadowed, ElementsAre(ShadowedSkill{"z", "preset", "z", "local:z"},
                                          ShadowedSkill{"x", "team", "b/x", "team:a/x"}));
}

TEST(DiscoveryUnixTest, OnlyTheOperatorsFoldersMayLinkToHostFiles) {
  // The tree has three links: a SKILL.md to a host file, an `agents` folder inside a real skill,
  // and `alias` to a whole skill folder.
  test::TempDir dir;
  const std::string host_file = dir.Write("host/openai.yaml", "interface:\n  short_description: secret\n");
  dir.Mkdir("lib/linked");
  Must(os::Symlink(host_file, dir.Path("lib/linked/SKILL.md")));
  WriteSkill(dir, "lib/plain");
  Must(os::Symlink(dir.Path("host"), dir.Path("lib/plain/agents")));
  Must(os::Symlink(dir.Path("lib/plain"), dir.Path("lib/alias")));

  // In a fetched library the linked SKILL.md is no skill, and the description behind the linked
  // `agents` folder stays unread.
  const std::vector<Skill> fetched = WalkSkillRoot(dir.Path("lib"), Bodies::kKeep, {.Kind = "git"});
  ASSERT_THAT(Places(fetched), ElementsAre("plain@plain"));
  EXPECT_THAT(fetched[0].ShortDescription, IsEmpty());

  // The operator's own folder may use both of those links. `alias` is still missing, because the
  // walk does not enter linked folders for either kind.
  const std::vector<Skill> own = WalkSkillRoot(dir.Path("lib"), Bodies::kKeep, {.Kind = "dir"});
  ASSERT_THAT(Places(own), ElementsAre("linked@linked", "plain@plain"));
  EXPECT_EQ(own[1].ShortDescription, "secret");
  EXPECT_THAT(WalkSkillRoot(dir.Path("lib/alias"), Bodies::kKeep, {}), IsEmpty());
}

TEST(SourceTest, ListsBuiltinsFirstEvenWithoutTheTable) {
  const test::ScopedConfig config;
  config.Root().Mkdir("share/skills/presets");
  const test::Database db;
  const Context ctx = Context::Background();
  const auto add = [&](const char* name, json::Object columns) {
    columns.Merge({{"name", name}, {"kind", "git"}, {"location", "x"}});
    return db.Insert("skill_sources", columns);
  };
  const int64_t id =
      add("b", {{"credential_ref", "global/KEY"}, {"config", json::Object{{"k", " v "}, {"n", 1}}}});
  add("a", {{"enabled", false}});
  add("first", {{"priority", -5}});

  const auto names = [](const SkillSources& sources) { return Transform(sources, &SkillSource::Name); };
  // The priority of -5 puts "first" ahead of the other rows but not of the built-ins. "b" stands
  // before "a", so the names do not set the order.
  EXPECT_THAT(names(ListSkillSources(ctx, &db.Pool()).Sources),
              ElementsAre("local", "preset", "first", "b", "a"));
  // The full list keeps the disabled "a", while the list for use drops it.
  EXPECT_THAT(names(LoadSkillSources(ctx, &db.Pool())), ElementsAre("local", "preset", "first", "b"));

  const SkillSource source = Must(GetSkillSource(ctx, db.Pool(), id));
  // The value " v " comes back trimmed and the number 1 reads as empty text, so the two together
  // give "v".
  EXPECT_EQ(source.ConfigString("k") + source.ConfigString("n"), "v");
  EXPECT_EQ(source.Root(), config.Root().Path("data/skill-libraries/b"));
  EXPECT_TRUE(source.Untrusted());
  EXPECT_EQ(source.CredentialRef, "global/KEY");
  // The reference to the credential is available in memory but must not appear in the encoded
  // source.
  EXPECT_THAT(json::Encode(source), ::testing::Not(::testing::HasSubstr("KEY")));
  EXPECT_THAT(GetSkillSource(ctx, db.Pool(), int64_t{1} << 40), test::FailsAs(db::kErrNoRows));

  // Without the table the listing reports its error, while loading falls back to the built-in
  // libraries.
  db.Exec("DROP TABLE skill_sources CASCADE");
  EXPECT_TRUE(ListSkillSources(ctx, &db.Pool()).Err);
  EXPECT_THAT(names(LoadSkillSources(ctx, &db.Pool())), ElementsAre("local", "preset"));
}

TEST(DirProviderTest, NeverTouchesTheFolder) {
  const Context ctx = Context::Background();
  EXPECT_OK(ValidSkillSourceConfig("dir", " /srv/skills", {}));
  EXPECT_THAT(ValidSkillSourceConfig("dir", "C:skills", {}),
              FailsWith("a folder library needs an absolute path"));
  // Kinds are matched with their case, so "Dir" is unknown.
  EXPECT_THAT(ValidSkillSourceConfig("Dir", "/x", {}),
              FailsWith(::testing::StartsWith("kind must be one of ")));

  test::TempDir dir;
  const SkillSource source{.Kind = "dir", .Location = dir.Mkdir("lib")};
  // The Sync that follows succeeds only if Remove has left the folder in place.
  EXPECT_OK(ProviderFor("dir")->Remove(ctx, source));
  EXPECT_EQ(json::Encode(Must(ProviderFor("dir")->Sync(ctx, source))),
            R"({"pinned_sha":"","head":"","incoming":[],"changed_skills":[]})");
  Must(os::Remove(source.Location));
  EXPECT_THAT(ProviderFor("dir")->Sync(ctx, source),
              FailsWith("folder " + source.Location + " is not readable on the worker host"));
}

TEST(FoldersTest, WithinDirIsStrict) {
  // "..c" is an ordinary name that merely starts with two dots, so it stays inside.
  for (const char* inside : {"/a/b/c/d", "/a/b/..c"}) EXPECT_TRUE(WithinDir("/a/b", inside)) << inside;
  // Not inside are the folder itself, its parent, a sibling that shares the prefix "/a/b", and a
  // path that leaves again through "..".
  for (const char* other : {"/a/b/", "/a", "/a/bc", "/a/b/../c"}) {
    EXPECT_FALSE(WithinDir("/a/b", other)) << other;
  }
}

}  // namespace
}  // namespace qv::skills
