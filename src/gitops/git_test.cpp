/*
 * Exercises how git is started and how its output is read. The first three tests are pure text
 * checks; the rest use the fixture's context and temporary folder, mostly with a fresh repository,
 * and look at both the result and what git left on disk.
 */
#include "gitops/git.h"

#include "gitops/config_sources.h"
#include "gitops/hardening.h"
#include "gitops/ops_testing.h"
#include "support/scoped_env.h"

namespace qv::gitops {
namespace {

using ::testing::HasSubstr;

TEST(GitOutputTest, MessagePrefersStandardErrorAndIsCutByCharacters) {
  EXPECT_EQ((GitResult{1, " out\n", " \n"}).Message(), "out");
  // "é" takes two bytes in UTF-8, so a limit counted in bytes would keep 300 of them, not 600.
  EXPECT_EQ((GitResult{1, "out", Repeat("é", 700)}).Message(), Repeat("é", 600) + "…");
}

TEST(GitOutputTest, UnquotesPaths) {
  // The octal escapes are single bytes: \303\274 together make the UTF-8 "ü".
  EXPECT_EQ(UnquotePath(R"("gr\303\274n \"x\"\t\\.txt")"), "grün \"x\"\t\\.txt");
  EXPECT_EQ(UnquotePath("\"grün\\n\""), "grün\n");
  // Without a double quote at both ends the text is returned as it stands, backslashes or not.
  for (const std::string_view plain : {"a b.txt", "'a'", "`a`", "\"open", ""}) {
    EXPECT_EQ(UnquotePath(plain), plain);
  }
}

TEST(GitOutputTest, RecognisesObjectIDs) {
  EXPECT_TRUE(IsObjectID(Repeat("a1", 20)));
  EXPECT_TRUE(IsObjectID(Repeat("a1", 32)));
  // One digit over 40; the next has the right length but upper-case digits.
  EXPECT_FALSE(IsObjectID(Repeat("a", 41)));
  EXPECT_FALSE(IsObjectID(Repeat("A1", 20)));
}

using RunGitUnixTest = OpsFixture;

TEST_F(RunGitUnixTest, ValueNeverBecomesAnOption) {
  const auto repo = test::GitRepo::Create();
  const std::string option = "--output=" + dir_.Path("written");
  const GitResult refused = ops_.RunAt(ctx_, repo.Path(), {"log", option});
  EXPECT_EQ(refused.ExitCode, -1);
  EXPECT_THAT(refused.Stderr, HasSubstr("would read it as an option"));
  EXPECT_FALSE(dir_.Exists("written"));

  // The same text marked Verbatim does write the file, which shows that the refusal above
  // prevented something real.
  EXPECT_TRUE(ops_.RunAt(ctx_, repo.Path(), {"log", Verbatim(option)}).OK());
  EXPECT_TRUE(dir_.Exists("written"));
}

// Git's account of where it found the repository is asked for on its standard error alone: a value that
// would have git write it elsewhere is not passed on.
TEST_F(RunGitUnixTest, SetupTraceIsPassedOnlyToStandardError) {
  const auto repo = test::GitRepo::Create();
  const std::string trace = dir_.Path("trace");
  for (const std::string& value : {trace, std::string("1"), std::string(ConfigSources::kSetupTrace)}) {
    SCOPED_TRACE(value);
    proc::Env env = GitEnvironment();
    // Set after GitEnvironment, which would drop this variable.
    env.Set("GIT_TRACE_SETUP", value);
    const GitResult shown =
        RunGit(ctx_, {"config", "--get", "core.bare"}, {.WorkDir = repo.Path(), .Env = env});
    ASSERT_TRUE(shown.OK()) << shown.Message();
    // Git itself would trace to standard error for "1" too, yet just the exact constant gets
    // through.
    EXPECT_EQ(shown.Stderr.find("setup: git_dir:") != std::string::npos, value == ConfigSources::kSetupTrace);
  }
  EXPECT_FALSE(dir_.Exists("trace"));
}

TEST_F(RunGitUnixTest, EmptyCheckoutIsNotTheWorkersOwnFolder) {
  const auto repo = test::GitRepo::Create();
  // Were an empty path taken as the current folder, the calls below would find this repository and
  // its uncommitted file.
  const test::ScopedWorkingDir inside(repo.Path());
  repo.Write("mine.txt", "x");
  EXPECT_EQ(ops_.CurrentBranch(ctx_, ""), "");
  EXPECT_FALSE(ops_.CommitPending(ctx_, "", "AB-1", "t"));
}

TEST_F(RunGitUnixTest, FailureToRunIsExitCodeMinusOne) {
  // A child scope, so that ctx_ stays usable for the second run.
  const CancelScope ended = ctx_.WithCancel();
  ended.Cancel();
  const GitResult cancelled = ops_.Run(ended, {"version"});
  EXPECT_EQ(cancelled.ExitCode, -1);
  EXPECT_EQ(cancelled.Stderr, "context canceled");

  const test::ScopedEnv no_git("PATH", dir_.Path());
  EXPECT_THAT(ops_.Run(ctx_, {"version"}).Stderr, HasSubstr("executable file not found"));
}

}  // namespace
}  // namespace qv::gitops
