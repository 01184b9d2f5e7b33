#include "gitops/run_git_folders.h"

#include <functional>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "base/path.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using ::testing::HasSubstr;

class RunGitFoldersUnixTest : public OpsFixture {
 protected:
  RunGitFolders Folders() {
    return GitFoldersOfRun(ctx_, mirror_.Path("worktrees/AB-1"), mirror_.Path(), run_, "git-branches/0");
  }

  const GitRepo source_ = GitRepo::Create();
  const GitRepo mirror_ = [&] {
    GitRepo mirror(dir_.Path("mirror.git"));
    source_.Git({"clone", "--bare", ".", mirror.Path()});
    mirror.Git({"worktree", "add", "-b", "agent/ab-1", dir_.Path("AB-1"), "main"});
    return mirror;
  }();
  const std::string run_ = dir_.Mkdir("run");
};

// A worktree of a shared mirror shows the run a folder of its own for its task branch, which holds the branch
// as it is; a checkout whose git folder is its own is the run's whole.
TEST_F(RunGitFoldersUnixTest, ARunOfASharedMirrorWritesItsBranchInAFolderOfItsOwn) {
  const RunGitFolders folders = Folders();
  ASSERT_TRUE(folders.Branch);
  EXPECT_EQ(folders.Branch->Ref, "refs/heads/agent/ab-1");
  EXPECT_EQ(os::ReadFile(path::Join(run_, folders.Branch->File)).value_or(""),
            mirror_.Rev("agent/ab-1") + "\n");
  ASSERT_EQ(folders.Shown.size(), 2u);
  EXPECT_EQ(folders.Shown[0].At, mirror_.Path("refs/heads/agent"));
  EXPECT_EQ(folders.Shown[0].From, path::Join(run_, "git-branches/0/refs"));
  EXPECT_THAT(folders.Write, ::testing::ElementsAre(mirror_.Path("worktrees/AB-1"), mirror_.Path("objects")));
  EXPECT_THAT(folders.Read, ::testing::ElementsAre(mirror_.Path()));

  const RunGitFolders own = GitFoldersOfRun(ctx_, source_.Path(".git"), source_.Path(".git"), run_, "x");
  EXPECT_THAT(own.Write, ::testing::ElementsAre(source_.Path(".git")));
  EXPECT_FALSE(own.Branch);
}

// Only a commit that the mirror holds moves the branch, from where it stood as the run began; nothing that
// the run put in place of its folder is read.
TEST_F(RunGitFoldersUnixTest, OnlyACommitOfTheMirrorTakesTheBranchBack) {
  const GitRepo task(dir_.Path("AB-1"));
  const std::string before = mirror_.Rev("agent/ab-1");
  const std::string commit = task.Git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "the run's"});
  const auto write = [&](const std::string& file, const std::string& text) {
    ASSERT_OK(os::WriteFile(path::Join(run_, file), text));
  };
  struct Case {
    const char* Name;
    std::function<void(const RunBranch&)> Leave;
    const char* Error;  // None where the branch is taken back as it was left.
  };
  const Case cases[] = {
      {"no commit id", [&](const RunBranch& b) { write(b.File, "ref: refs/heads/main\n"); }, "no commit id"},
      {"unknown commit", [&](const RunBranch& b) { write(b.File, std::string(40, 'a') + "\n"); },
       "not moved"},
      {"a link in place of the folder",
       [&](const RunBranch&) {
         const std::string elsewhere = dir_.Mkdir("elsewhere");
         ASSERT_OK(os::WriteFile(path::Join(elsewhere, "ab-1"), commit + "\n"));
         ASSERT_OK(os::RemoveAll(path::Join(run_, "git-branches/0/refs")));
         ASSERT_OK(os::Symlink(elsewhere, path::Join(run_, "git-branches/0/refs")));
       },
       ""},
      {"removed", [&](const RunBranch& b) { ASSERT_OK(os::RemoveAll(path::Join(run_, b.File))); }, nullptr},
      {"unchanged", [](const RunBranch&) {}, nullptr},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.Name);
    const RunGitFolders folders = Folders();
    ASSERT_TRUE(folders.Branch);
    each.Leave(*folders.Branch);
    const Status taken = TakeBackBranch(ctx_, *folders.Branch);
    if (each.Error == nullptr) {
      EXPECT_OK(taken);
    } else {
      EXPECT_THAT(taken, test::FailsWith(HasSubstr(each.Error)));
    }
    EXPECT_EQ(mirror_.Rev("agent/ab-1"), before);
  }

  const RunGitFolders folders = Folders();
  write(folders.Branch->File, commit + "\n");
  mirror_.Git({"update-ref", "refs/heads/agent/ab-1", commit});
  EXPECT_THAT(TakeBackBranch(ctx_, *folders.Branch), test::FailsWith(HasSubstr("not moved")))
      << "the branch moved in the mirror meanwhile";
  mirror_.Git({"update-ref", "refs/heads/agent/ab-1", before});
  ASSERT_OK(TakeBackBranch(ctx_, *folders.Branch));
  EXPECT_EQ(mirror_.Rev("agent/ab-1"), commit);
}

}  // namespace
}  // namespace qv::gitops
