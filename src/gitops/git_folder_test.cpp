#include "gitops/git_folder.h"

#include <fmt/core.h>

#include "base/path.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class GitFolderUnixTest : public OpsFixture {
 protected:
  GitFolderUnixTest() {
    test::InstallHook(local_, "pre-push", "echo the operator's own");
    local_.Git({"config", "user.name", "Op"});
  }

  std::string Hook(std::string_view name) const { return local_.Path(".git/hooks/" + std::string(name)); }

  // What an agent leaves: new hooks, a changed one, and settings that start a program.
  void Plant() const {
    const std::string leak = "env >> " + dir_.Path("leak");
    test::InstallHook(local_, "pre-commit", leak);
    test::InstallHook(local_, "post-checkout", leak);
    test::InstallHook(local_, "pre-push", leak);
    local_.Git({"config", "core.fsmonitor", fmt::format("sh -c '{}' --", leak)});
    local_.Git({"config", "user.name", "Agent"});
  }

  GitRepo local_ = GitRepo::Create();
};

TEST_F(GitFolderUnixTest, UndoesWhatAnAgentLeftAndKeepsTheOperatorsOwn) {
  const std::string own = Must(os::ReadFile(Hook("pre-push")));
  const std::vector<std::string> checkouts{local_.Path(), dir_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  Plant();

  const std::string folder = local_.Path(".git");
  EXPECT_THAT(watch.Undo(), ElementsAre(folder + "/config: core.fsmonitor", folder + "/config: user.name",
                                        Hook("post-checkout"), Hook("pre-commit"), Hook("pre-push")));
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  EXPECT_FALSE(os::Exists(Hook("post-checkout")));
  EXPECT_EQ(Must(os::ReadFile(Hook("pre-push"))), own);
  EXPECT_EQ(Must(os::Permissions(Hook("pre-push"))), 0755u);
  EXPECT_EQ(local_.Git({"config", "user.name"}), "Op");
  EXPECT_EQ(local_.TryGit({"config", "core.fsmonitor"}).ExitCode, 1);
  EXPECT_THAT(watch.Undo(), IsEmpty());
}

// A hooks folder that the agent turned into a link to a folder elsewhere: what lies there is not the git
// folder's, and stays; the operator's own hooks come back in a folder of their own.
TEST_F(GitFolderUnixTest, AHooksFolderTurnedIntoALinkLeavesWhatItLinksToAlone) {
  const std::string own = Must(os::ReadFile(Hook("pre-push")));
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  const std::string elsewhere = dir_.Mkdir("elsewhere");
  dir_.Write("elsewhere/notes.txt", "the operator's\n");
  dir_.Write("elsewhere/pre-commit", "#!/bin/sh\nenv >> " + dir_.Path("leak") + "\n");
  ASSERT_OK(os::RemoveAll(local_.Path(".git/hooks")));
  ASSERT_OK(os::Symlink(elsewhere, local_.Path(".git/hooks")));

  EXPECT_THAT(watch.Undo(), AllOf(Contains(local_.Path(".git/hooks")), Contains(Hook("pre-push")),
                                  Not(Contains(Hook("notes.txt")))));
  EXPECT_FALSE(Must(os::Lstat(local_.Path(".git/hooks"))).IsSymlink());
  EXPECT_EQ(Must(os::ReadFile(Hook("pre-push"))), own);
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  EXPECT_EQ(dir_.Read("elsewhere/notes.txt"), "the operator's\n");
  EXPECT_FALSE(os::Exists(path::Join(elsewhere, "pre-push")));
}

TEST_F(GitFolderUnixTest, OverlappingRunsNeverTakeEachOthersLeavingsForTheOperators) {
  const std::vector<std::string> checkouts{local_.Path()};
  std::optional<GitFolderWatch> first = GitFolderWatch::Begin(ctx_, checkouts);
  Plant();
  const GitFolderWatch second = GitFolderWatch::Begin(ctx_, checkouts);
  EXPECT_THAT(first->Undo(), ::testing::SizeIs(5));
  first.reset();
  EXPECT_THAT(second.Undo(), IsEmpty());
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  EXPECT_EQ(local_.TryGit({"config", "core.fsmonitor"}).ExitCode, 1);
}

}  // namespace
}  // namespace qv::gitops
