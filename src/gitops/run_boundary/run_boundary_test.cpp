#include "gitops/run_boundary/run_boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using ::testing::ElementsAre;

// The git folders below a common one are those that hold a HEAD: worktrees' records, and submodules' git
// folders at any depth, under names that may hold "/", their own submodules' among them, and those of a
// linked worktree, which lie in its record. A folder on the way that is a link, and what lies below another
// git folder's objects, are not taken.
TEST(RunBoundaryUnixTest, TheGitFoldersBelowACommonOneAreThoseWithAHead) {
  const test::TempDir common;
  for (const char* folder : {"worktrees/one", "worktrees/one/modules/lib", "worktrees/two", "modules/lib",
                             "modules/lib/modules/inner", "modules/vendor/tool"}) {
    common.Write(std::string(folder) + "/HEAD", "ref: refs/heads/main\n");
  }
  common.Write("worktrees/stale/gitdir", "/gone/.git\n");
  common.Write("modules/lib/objects/pack/HEAD", "not a git folder\n");
  const test::TempDir elsewhere;
  elsewhere.Write("linked/HEAD", "ref: refs/heads/main\n");
  ASSERT_OK(os::Symlink(elsewhere.Path("linked"), common.Path("worktrees/linked")));
  ASSERT_OK(os::Symlink(elsewhere.Path(), common.Path("modules/via")));

  EXPECT_THAT(GitFoldersBelow(common.Path()),
              ElementsAre("worktrees/one", "worktrees/one/modules/lib", "worktrees/two", "modules/lib",
                          "modules/lib/modules/inner", "modules/vendor/tool"));
  EXPECT_TRUE(IsWorktreeRecord("worktrees/one"));
  EXPECT_FALSE(IsWorktreeRecord("worktrees/one/x"));
  EXPECT_TRUE(IsSubmoduleGitFolder("modules/vendor/tool"));
  EXPECT_FALSE(IsSubmoduleGitFolder("modulesx/lib"));
  EXPECT_TRUE(IsSubmoduleGitFolder("worktrees/one/modules/lib"));
  EXPECT_FALSE(IsSubmoduleGitFolder("worktrees/one/lib"));
  EXPECT_FALSE(IsWorktreeRecord("worktrees/one/modules/lib"));
}

}  // namespace
}  // namespace qv::gitops
