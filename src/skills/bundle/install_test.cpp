/*
 * Runs the installer against temporary folders and real git repositories. The fixture writes a
 * skill named demo to one folder and installs it into another; the tests then look at what is on
 * disk before and after Cleanup, since that is where shared use, leftovers and failures show. Some
 * git tests ask the repository itself whether it is clean.
 */
#include "skills/bundle/install.h"

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "skills/bundle/files.h"
#include "skills/bundle/git_exclude.h"
#include "skills/format/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InstallTest : public ::testing::Test {
 protected:
  // The default vendor has spaces and a capital, so a call without a vendor also covers the
  // normalising in SkillDirFor.
  MaterializedSkill Install(std::string_view work_dir, std::string_view vendor = " Anthropic ") {
    return Must(MaterializeSkill(work_dir, vendor, skill_));
  }

  test::TempDir library_;
  test::TempDir work_;
  Skill skill_ = ReadSkill(test::WriteSkill(library_, "demo"), Bodies::kKeep).value();
};
using InstallUnixTest = InstallTest;

TEST_F(InstallTest, FingerprintCoversTheRenderedTextAndTheVisibleFiles) {
  for (const char* name : {"a/b", "a.md", ".hidden", ".git/x", "nested/SKILL.md", "nested/y"}) {
    library_.Write(fmt::format("demo/{}", name), "1");
  }
  // "." sorts before "/", hence a.md before a/b. The hidden entries and all of nested, which has
  // its own SKILL.md, are left out.
  EXPECT_THAT(SupportFiles(skill_), ElementsAre("a.md", "a/b"));
  // The empty last element gives the NUL that Fingerprint puts after the final field as well.
  EXPECT_EQ(Fingerprint(skill_),
            crypto::Sha256Hex(Join({"SKILL.md", skill_.Render(), "a.md", "1", "a/b", "1", ""}, {"\0", 1})));
}

TEST_F(InstallTest, TheLastUserRemovesAllThatWasCreated) {
  library_.Write("demo/docs/a.md", "A");
  const MaterializedSkill first = Install(work_.Path());
  const MaterializedSkill second = Install(work_.Path());
  EXPECT_EQ(first.Path, work_.Path(".claude/skills/demo/SKILL.md"));
  EXPECT_EQ(second.Files, 1);
  EXPECT_EQ(work_.Read(".claude/skills/demo/SKILL.md"), skill_.Render());

  first.Cleanup();
  // The copy shares its claims with first, so this call finds none left. Were it counted, the
  // users would fall from 1 to 0 and the folder would go while second still needs it.
  MaterializedSkill(first).Cleanup();
  EXPECT_EQ(work_.Read(".claude/skills/demo/docs/a.md"), "A");
  second.Cleanup();
  EXPECT_FALSE(work_.Exists(".claude"));
}

TEST_F(InstallTest, InstallsNothingWhereItHasNoPlace) {
  EXPECT_THAT(Install(work_.Path(), "codex").Path, IsEmpty());
  EXPECT_THAT(Install("").Path, IsEmpty());
  for (const Skill& skill : {Skill{.Name = "../up"}, Skill{.Name = "far", .PromptOnly = true}}) {
    // This vendor does have a skills folder, so only the name or PromptOnly can be the reason.
    EXPECT_THAT(Must(MaterializeSkill(work_.Path(), "pi", skill)).Path, IsEmpty());
  }
  EXPECT_THAT(Must(os::ReadDir(work_.Path())), IsEmpty());
}

TEST_F(InstallTest, AFailureLeavesNothingBehind) {
  Must(os::RemoveAll(skill_.Dir()));
  // The listing fails after the parents, the marker and SKILL.md were written, so all of these
  // have to be undone.
  EXPECT_THAT(MaterializeSkill(work_.Path(), "pi", skill_), test::FailsAs(os::kErrNotExist));
  EXPECT_THAT(Must(os::ReadDir(work_.Path())), IsEmpty());
}

TEST_F(InstallTest, OverTheLimitsOnlyTheInstructionsAreInstalled) {
  // f1 to f199 and SKILL.md make exactly 200 files; one more is over.
  for (size_t i = 1; i < kMaxSkillFiles; ++i) library_.Write(fmt::format("demo/f{}", i), "");
  const MaterializedSkill whole = Install(work_.Path());
  EXPECT_EQ(whole.Files, 199);
  whole.Cleanup();

  library_.Write("demo/one-more", "");
  const MaterializedSkill cut = Install(work_.Path());
  EXPECT_TRUE(cut.Truncated);
  EXPECT_THAT(Transform(Must(os::ReadDir(work_.Path(cut.RelDir))), &os::DirEntry::Name),
              ElementsAre(kInstallMarker, kSkillFile));
  cut.Cleanup();

  Must(os::Remove(library_.Path("demo/one-more")));
  // Back at 200 files, f1 alone has exactly the permitted bytes, and the text of SKILL.md goes
  // beyond them.
  Must(Must(os::File::Create(library_.Path("demo/f1"))).Truncate(kMaxSkillBytes));
  EXPECT_TRUE(BundleFiles(skill_).Err.value().Is(kErrSkillTooLarge));
}

TEST_F(InstallUnixTest, ReplacesOnlyLeftovers) {
  // No marker, or the id of a living process (1), keeps the folder. Text that is no number, an id
  // that no process is expected to have and our own id let it be replaced.
  const std::pair<std::string, bool> markers[] = {{"", true},
                                                  {"1\n", true},
                                                  {"junk", false},
                                                  {"2147483000", false},
                                                  {std::to_string(os::Getpid()), false}};
  for (const auto& [marker, kept] : markers) {
    work_.Write(".claude/skills/demo/mine", "");
    if (!marker.empty()) work_.Write(".claude/skills/demo/.agent-skill-install", marker);
    const MaterializedSkill install = Install(work_.Path());
    EXPECT_EQ(install.Preexisting, kept) << marker;
    install.Cleanup();
    EXPECT_EQ(work_.Exists(".claude/skills/demo"), kept) << marker;
    EXPECT_TRUE(work_.Exists(".claude/skills"));
  }
}

TEST_F(InstallUnixTest, KeepsModesAndCopiesNoLink) {
  library_.Write("demo/run.sh", "", 0755);
  Must(os::Symlink(library_.Write("secret", "s"), library_.Path("demo/link")));
  const MaterializedSkill install = Install(work_.Path(), "openai");
  EXPECT_NE(Must(os::Permissions(work_.Path(".agents/skills/demo/run.sh"))) & 0100, 0U);
  EXPECT_FALSE(work_.Exists(".agents/skills/demo/link"));
  install.Cleanup();
}

TEST_F(InstallUnixTest, WorktreesShareOneExcludeLine) {
  const test::GitRepo repo = test::GitRepo::Create();
  repo.Git({"worktree", "add", "-q", work_.Path("linked")});
  // No newline at the end, so the addition has to supply one, which stays when the line is
  // removed.
  repo.Write(".git/info/exclude", "mine");
  const MaterializedSkill first = Install(repo.Path());
  const MaterializedSkill second = Install(work_.Path("linked"));
  EXPECT_EQ(repo.Read(".git/info/exclude"), "mine\n/.claude/skills/demo/\n");
  first.Cleanup();
  EXPECT_TRUE(test::GitRepo(work_.Path("linked")).IsClean());
  second.Cleanup();
  EXPECT_EQ(repo.Read(".git/info/exclude"), "mine\n");

  // Matches once trimmed, so nothing is added and nothing may be removed at cleanup.
  repo.Write(".git/info/exclude", " /.claude/skills/demo/\r\n");
  Install(repo.Path()).Cleanup();
  EXPECT_EQ(repo.Read(".git/info/exclude"), " /.claude/skills/demo/\r\n");
}

TEST_F(InstallUnixTest, StaysHiddenBehindALinkedSkillsFolder) {
  const test::GitRepo repo = test::GitRepo::Create({{".agents/skills/theirs/SKILL.md", "x"}});
  Must(os::Symlink(".agents", repo.Path(".claude")));
  repo.Commit({});
  const MaterializedSkill install = Install(repo.Path());
  EXPECT_EQ(repo.Read(".agents/skills/demo/SKILL.md"), skill_.Render());
  EXPECT_TRUE(repo.IsClean());
  install.Cleanup();
}

TEST_F(InstallUnixTest, StaysHiddenWhereTheRepositoryAsksForItsSkills) {
  // These rules would bring the folder back into view despite the exclude file; the .gitignore
  // inside it, being deeper, wins.
  const test::GitRepo repo =
      test::GitRepo::Create({{".gitignore", ".claude/*\n!.claude/skills\n!.claude/skills/**\n"}});
  const MaterializedSkill install = Install(repo.Path());
  EXPECT_TRUE(repo.IsClean());
  install.Cleanup();
}

TEST_F(InstallTest, OnlyAMissingExcludeFileCountsAsEmpty) {
  EXPECT_EQ(ExcludeAddition(os::ReadFile(work_.Path("missing")), "/x/"), "/x/\n");
  // Nobody can read a folder as a file, the superuser included.
  EXPECT_EQ(ExcludeAddition(os::ReadFile(work_.Mkdir("folder")), "/x/"), std::nullopt);
}

}  // namespace
}  // namespace qv::skills
