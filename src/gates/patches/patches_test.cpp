/*
 * Runs the exporter against git repositories made for the tests, checking both the answers and the
 * files left on disk. The fixture checks out a task branch before each test, so what a test
 * commits is what Generate exports. The configuration in the fixture supplies the log folder under
 * which PatchDir places the patches. Time formatting is tested on its own, without a repository.
 */
#include "gates/patches/patches.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/git_repo.h"

namespace qv::patches {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PatchesUnixTest : public ::testing::Test {
 protected:
  // The branch starts level with main, so an export has zero commits until a test adds some.
  PatchesUnixTest() : repo_(test::GitRepo::Create()) { repo_.Git({"checkout", "-q", "-b", "agent/QA-1"}); }

  // The repository's path is passed as the folder, so the name "repo" plays no part in finding it.
  PatchSet Generate(std::string_view base = "main", std::string_view branch = "agent/QA-1") {
    return GeneratePatches(ctx_, "QA-1", "repo", base, branch, repo_.Path());
  }

  test::ScopedConfig config_;
  Context ctx_ = Context::Background();
  test::GitRepo repo_;
};

TEST_F(PatchesUnixTest, ExportsTheBranchAsAnMboxThatGitAmApplies) {
  repo_.Commit({{"a.txt", "one\ntwo\n"}}, "first change");
  // The statistics compare the two ends of the branch: one line in each file makes 2 insertions.
  // The line "two" was added and removed on the way, so it does not count as a deletion.
  repo_.Commit({{"a.txt", "one\n"}, {"b.txt", "b\n"}}, "second change");
  PatchSet set = Generate();
  ASSERT_TRUE(set.OK) << set.Error.value_or("");
  EXPECT_EQ(set.Commits, 2);
  EXPECT_EQ(set.FilesChanged, 2);
  EXPECT_EQ(set.Insertions, 2);
  EXPECT_EQ(set.Deletions, 0);
  EXPECT_EQ(set.Directory, PatchDir("QA-1"));
  ASSERT_EQ(set.Files.size(), 1u);
  EXPECT_EQ(set.Files[0].Filename, "combined.mbox");

  const std::string mbox = GetPatchPath("QA-1", "combined.mbox");
  ASSERT_FALSE(mbox.empty());
  EXPECT_EQ(set.Files[0].SizeBytes, os::Stat(mbox)->Size);
  EXPECT_THAT(*os::ReadFile(mbox), HasSubstr("[QA-1 1/2] first change"));

  // Applying the file to a second, fresh repository shows that it carries whole commits, with
  // order and content intact. Subjects lists the newest first.
  test::GitRepo other = test::GitRepo::Create();
  other.Git({"am", "-q", mbox});
  EXPECT_THAT(other.Subjects("main~2..main"), ElementsAre("second change", "first change"));
  EXPECT_EQ(other.Read("b.txt"), "b\n");

  PatchSet listed = ListPatches("QA-1");
  EXPECT_TRUE(listed.OK);
  ASSERT_EQ(listed.Files.size(), 1u);
  EXPECT_EQ(listed.Files[0].Kind, "mbox");
  EXPECT_TRUE(listed.GeneratedAt.has_value());
}

TEST_F(PatchesUnixTest, ReportsEveryFailureInTheAnswer) {
  const std::string gone = path::Join(repo_.Path(), "gone");
  // The branch "x" does not exist either, but the folder is judged first and gives the error.
  EXPECT_EQ(GeneratePatches(ctx_, "QA-1", "repo", "main", "x", gone).Error,
            "repo directory not found at " + gone);
  EXPECT_EQ(Generate("main", "agent/none").Error, R"(branch "agent/none" not found in bare repo)");

  // A base that git cannot count against is no export without commits.
  PatchSet missing_base = Generate("no-such-base");
  EXPECT_FALSE(missing_base.OK);
  EXPECT_THAT(missing_base.Error.value_or(""), HasSubstr("git rev-list failed: "));
  EXPECT_THAT(missing_base.Error.value_or(""), HasSubstr("no-such-base"));

  // With no commits on the branch yet, the export succeeds without creating a directory.
  PatchSet none = Generate();
  EXPECT_TRUE(none.OK);
  EXPECT_EQ(none.Commits, 0);
  EXPECT_FALSE(none.Directory.has_value());
  EXPECT_TRUE(none.GeneratedAt.has_value());
  EXPECT_THAT(none.Files, IsEmpty());
}

TEST_F(PatchesUnixTest, ExportsUpToTheLimitAndRefusesMoreLeavingTheFolderAlone) {
  // Exactly 200 commits is still within the limit. Git pads the running number to the width of the
  // total, hence 001/200.
  for (int i = 1; i <= 200; ++i) repo_.Commit({{"a.txt", std::to_string(i) + "\n"}}, fmt::format("c{}", i));
  const PatchSet whole = Generate();
  ASSERT_TRUE(whole.OK) << whole.Error.value_or("");
  EXPECT_EQ(whole.Commits, 200);
  const std::string mbox = *os::ReadFile(GetPatchPath("QA-1", "combined.mbox"));
  EXPECT_TRUE(mbox.contains("Subject: [QA-1 001/200] c1\n"));
  EXPECT_TRUE(mbox.contains("Subject: [QA-1 200/200] c200\n"));

  // A successful export would clear this extra file away. It still being there after commit 201
  // shows that the refusal comes before the folder is touched.
  ASSERT_TRUE(os::WriteFile(path::Join(PatchDir("QA-1"), "old.patch"), "x").has_value());
  repo_.Git({"commit", "-q", "--allow-empty", "-m", "c"});
  EXPECT_EQ(Generate().Error, "branch has 201 commits ahead of main, exceeds MAX_PATCHES_PER_TASK=200");
  EXPECT_FALSE(GetPatchPath("QA-1", "old.patch").empty());
}

TEST_F(PatchesUnixTest, KeepsNamesInsideThePatchFolder) {
  const std::string logs = config::Current()->LogRoot();
  EXPECT_EQ(PatchDir("QA/12 x"), path::Join(logs, "QA-12-x.patches"));
  // Only dashes are left of this key and they are trimmed away, so the suffix alone names the
  // folder.
  EXPECT_EQ(PatchDir("../../.."), path::Join(logs, ".patches"));
  EXPECT_EQ(PatchDir("a\\..b"), path::Join(logs, "a--b.patches"));

  const std::string dir = PatchDir("QA-2");
  ASSERT_TRUE(os::MkdirAll(dir).has_value());
  for (const char* name : {"b.patch", "a.mbox", "notes.txt"}) {
    ASSERT_TRUE(os::WriteFile(path::Join(dir, name), "x").has_value());
  }
  // The first two names fail on the slash and the space, "notes.txt" on its ending and the empty
  // one on having no name at all. "missing.patch" is well formed but has no file.
  for (const char* name : {"../x.patch", "a b.patch", "notes.txt", "missing.patch", ""}) {
    EXPECT_EQ(GetPatchPath("QA-2", name), "") << name;
  }
  EXPECT_EQ(GetPatchPath("QA-2", "b.patch"), path::Join(*os::Abs(dir), "b.patch"));

  PatchSet listed = ListPatches("QA-2");
  // "notes.txt" is left out of the list, and the other two come sorted although "b.patch" was
  // written first.
  ASSERT_EQ(listed.Files.size(), 2u);
  EXPECT_EQ(listed.Files[0].Filename, "a.mbox");
  EXPECT_EQ(listed.Files[1].Kind, "patch");
  EXPECT_EQ(listed.GeneratedAt, PyIsoTime(os::Stat(path::Join(dir, "a.mbox"))->ModTime));
  // A task whose folder was never made has no directory in the answer.
  EXPECT_FALSE(ListPatches("QA-none").Directory.has_value());
}

TEST(PatchTimeTest, WritesMicrosecondsOnlyWhenThereAreSome) {
  const Time whole = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{10};
  EXPECT_EQ(PyIsoTime(whole), "2024-05-01T10:00:00+00:00");
  // The 42 microseconds are padded to six digits; without the leading zeros they would read as
  // 0.42 seconds.
  EXPECT_EQ(PyIsoTime(whole + std::chrono::microseconds{42}), "2024-05-01T10:00:00.000042+00:00");
}

}  // namespace
}  // namespace qv::patches
