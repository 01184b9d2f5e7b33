/*
 * Checks the masking with literal folders and texts, and the environment functions with a scoped
 * configuration. Most expectations cover a border case: where a name ends, which folder wins, or
 * which variable just misses the prefix.
 */
#include "platform/anon/anon.h"

#include "base/path.h"
#include "platform/config/testing.h"
#include "support/matchers.h"

namespace qv::anon {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The leading "İ" changes its byte length when lowered by Unicode rules, which would shift the
// matches after it.
TEST(AnonTest, MasksEveryFormOfADrivePath) {
  EXPECT_EQ(Mask(R"(İ C:\qv\wt\src\a.txt, c:/QV/notes. and /c/qv/wt)", R"( C:\qv\)", "C:/qv//wt"),
            R"(İ [Agent-Worktree]\src\a.txt, [Agent-Root]/notes. and [Agent-Worktree])");
}

TEST(AnonTest, MasksOnlyWholeNames) {
  EXPECT_EQ(Mask("/srv/qv2/x /srv/qv.old /SRV/qv (/srv/qv) /srv/qv... /srv/qv.", "/srv/x/../qv/", ""),
            "/srv/qv2/x /srv/qv.old /SRV/qv ([Agent-Root]) [Agent-Root]... [Agent-Root].");
}

// "/w/state" is longer than "/w" and must go first, though Mask lists the worktree first; the
// second call checks the tie.
TEST(AnonTest, TheInnerFolderKeepsItsPlaceholder) {
  EXPECT_EQ(Mask("/w/state/a /w/b", "/w/state", "/w"), "[Agent-Root]/a [Agent-Worktree]/b");
  EXPECT_EQ(Mask("/w/a", "/w", "/w"), "[Agent-Worktree]/a");
}

TEST(AnonTest, RootsAndDotsMaskNothing) {
  constexpr std::string_view kText = R"(C:\ / . .. C:\a /c/ ../b)";
  for (std::string_view dir : {"", " ", R"(C:\)", "/", ".", "..", "a/.."}) {
    EXPECT_EQ(Mask(kText, dir, dir), kText) << dir;
  }
}

// Without WORKTREE_DIR there is one variable; the relative "wt" is then resolved below the root.
TEST(AnonTest, FollowsTheConfiguredFolders) {
  test::ScopedConfig scoped;
  const std::string root = config::RootDir();
  EXPECT_THAT(Env(), ElementsAre(Pair("AGENT_ROOT", root)));

  scoped.Set("WORKTREE_DIR", "wt");
  const std::string worktree = path::Join(root, "wt");
  EXPECT_THAT(Env(), ElementsAre(Pair("AGENT_ROOT", root), Pair("AGENT_WORKTREE", worktree)));
  EXPECT_EQ(MaskPaths(root + " " + worktree), "[Agent-Root] [Agent-Worktree]");
}

// "QUORVANTELISK" lacks the underscore, sorts just before the prefix and has to survive.
TEST(AnonTest, StripsTheWorkersOwnVariables) {
  StringMap<std::string> env = {
      {"PATH", ""}, {"QUORVANTELISK_ROOT", ""}, {"QUORVANTELISK_", ""}, {"QUORVANTELISK", ""}, {"TERM", ""}};
  EXPECT_THAT(StripEnv(env), ElementsAre("QUORVANTELISK_", "QUORVANTELISK_ROOT"));
  EXPECT_THAT(Keys(env), ElementsAre("PATH", "QUORVANTELISK", "TERM"));
}

TEST(AnonTest, ProcessEnvLeavesThemOut) {
  test::ScopedConfig scoped;
  scoped.SetEnv("QUORVANTELISK_ANON_TEST", "1");
  scoped.SetEnv("ANON_TEST", "a=b");
  const StringMap<std::string> env = ProcessEnv();
  EXPECT_EQ(FindOr(env, "ANON_TEST"), "a=b");
  EXPECT_FALSE(env.contains("QUORVANTELISK_ANON_TEST"));
}

}  // namespace
}  // namespace qv::anon
