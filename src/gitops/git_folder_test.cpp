#include "gitops/git_folder.h"

#include <fmt/core.h>

#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
