#include "gitops/run_git_folders.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "support/scoped_env.h"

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
  ASSERT_EQ(folders.Shown.size(), 4u);
  EXPECT_EQ(folders.Shown[0].At, mirror_.Path("refs/heads/agent"));
  EXPECT_EQ(folders.Shown[0].From, path::Join(run_, "git-branches/0/refs"));
  // Its objects go to a store of its own, which reads the mirror's where the run finds it read-only.
  EXPECT_EQ(folders.Shown[2].At, mirror_.Path("objects"));
  EXPECT_EQ(folders.Shown[2].From, folders.Branch->Store);
  EXPECT_FALSE(folders.Shown[2].ReadOnly);
  EXPECT_EQ(folders.Shown[3].From, mirror_.Path("objects"));
  EXPECT_TRUE(folders.Shown[3].ReadOnly);
  EXPECT_EQ(os::ReadFile(path::Join(folders.Branch->Store, "info/alternates")).value_or(""),
            folders.Shown[3].At + "\n");
  EXPECT_THAT(folders.Write, ::testing::ElementsAre(mirror_.Path("worktrees/AB-1")));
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
  const std::string other_store = dir_.Path("other-store");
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
      {"a link in place of its store",
       [&](const RunBranch& b) {
         ASSERT_OK(os::MkdirAll(path::Join(other_store, "info")));
         ASSERT_OK(os::WriteFile(path::Join(other_store, "info/alternates"), "kept\n"));
         ASSERT_OK(os::RemoveAll(b.Store));
         ASSERT_OK(os::Symlink(other_store, b.Store));
       },
       "no folder"},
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
  EXPECT_EQ(os::ReadFile(path::Join(other_store, "info/alternates")).value_or(""), "kept\n");

  const RunGitFolders folders = Folders();
  write(folders.Branch->File, commit + "\n");
  mirror_.Git({"update-ref", "refs/heads/agent/ab-1", commit});
  EXPECT_THAT(TakeBackBranch(ctx_, *folders.Branch), test::FailsWith(HasSubstr("not moved")))
      << "the branch moved in the mirror meanwhile";
  mirror_.Git({"update-ref", "refs/heads/agent/ab-1", before});
  ASSERT_OK(TakeBackBranch(ctx_, *folders.Branch));
  EXPECT_EQ(mirror_.Rev("agent/ab-1"), commit);
}

// The mirror takes from the run's store what its branch's new commit and its worktree's index need, each
// under the id of its content: an object that the run forged under an id that the mirror holds, and one that
// nothing names, stay out, and so does what a link there leads to. The run's store is then gone.
TEST_F(RunGitFoldersUnixTest, TheMirrorTakesOnlyTrueObjectsThatTheRunsBranchAndIndexNeed) {
  const GitRepo task(dir_.Path("AB-1"));
  const RunGitFolders folders = Folders();
  ASSERT_TRUE(folders.Branch);
  const RunBranch& branch = *folders.Branch;
  // As in the sandbox, where the mirror's store lies elsewhere.
  const auto in_run = [&](const proc::Argv& argv) {
    test::ScopedEnv env("GIT_OBJECT_DIRECTORY", branch.Store);
    env.Set("GIT_ALTERNATE_OBJECT_DIRECTORIES", mirror_.Path("objects"));
    return task.Git(argv);
  };
  ASSERT_OK(os::WriteFile(task.Path("committed.txt"), "committed\n"));
  ASSERT_OK(os::WriteFile(task.Path("staged.txt"), "staged\n"));
  // Its commit, which it writes in its own folder of task branches.
  in_run({"add", "committed.txt"});
  const std::string commit = in_run({"commit-tree", in_run({"write-tree"}), "-p", "HEAD", "-m", "the run's"});
  in_run({"add", "staged.txt"});
  ASSERT_OK(os::WriteFile(task.Path("loose.txt"), "named by nothing\n"));
  const std::string loose = in_run({"hash-object", "-w", "loose.txt"});
  ASSERT_OK(os::RemoveAll(task.Path("loose.txt")));
  ASSERT_OK(os::WriteFile(path::Join(run_, branch.File), commit + "\n"));
  // The blob of the mirror's first file, forged in the run's store.
  const std::string file(Cut(mirror_.Git({"ls-tree", "--name-only", "main"}), "\n").Before);
  const std::string id = mirror_.Rev("main:" + file);
  const std::string content = mirror_.Git({"cat-file", "blob", id});
  const auto object_file = [&](std::string_view of) {
    return path::Join(branch.Store, of.substr(0, 2), of.substr(2));
  };
  ASSERT_OK(os::MkdirAll(path::Dir(object_file(id))));
  ASSERT_OK(os::WriteFile(object_file(id), test::Must(os::ReadFile(object_file(loose)))));
  ASSERT_EQ(in_run({"cat-file", "blob", id}), "named by nothing") << "forged";
  ASSERT_OK(os::Symlink(mirror_.Path("config"), path::Join(branch.Store, "ff")));

  ASSERT_OK(TakeBackBranch(ctx_, branch));
  EXPECT_EQ(mirror_.Rev("agent/ab-1"), commit);
  EXPECT_EQ(mirror_.Git({"show", "agent/ab-1:committed.txt"}), "committed");
  EXPECT_EQ(mirror_.Git({"cat-file", "blob", task.Git({"hash-object", "staged.txt"})}), "staged");
  EXPECT_FALSE(mirror_.TryGit({"cat-file", "-e", loose}).ExitCode == 0);
  EXPECT_EQ(mirror_.Git({"cat-file", "blob", id}), content);
  mirror_.Git({"fsck", "--strict", "--no-dangling"});
  EXPECT_FALSE(os::Exists(branch.Store));
}

// What the run's worktree's index names of a store that the mirror is not given, as that of a command started
// beside the run or the run's own store when the run removed it, is not taken, and the worker's own commit of
// the worktree after the run still holds the file.
TEST_F(RunGitFoldersUnixTest, AnIndexThatNamesObjectsOfNoStoreLeavesTheWorkersCommitWhole) {
  const GitRepo task(dir_.Path("AB-1"));
  for (const bool own_store : {false, true}) {
    SCOPED_TRACE(own_store ? "the run's store, removed" : "a command's store");
    const RunGitFolders folders = Folders();
    ASSERT_TRUE(folders.Branch);
    const std::string store = own_store ? folders.Branch->Store : dir_.Mkdir("command-objects");
    const std::string text = own_store ? "staged in the run's store\n" : "staged elsewhere\n";
    ASSERT_OK(os::WriteFile(task.Path("staged.txt"), text));
    // Old enough that git takes the staged entry as it stands.
    std::filesystem::last_write_time(task.Path("staged.txt"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    {
      test::ScopedEnv env("GIT_OBJECT_DIRECTORY", store);
      env.Set("GIT_ALTERNATE_OBJECT_DIRECTORIES", mirror_.Path("objects"));
      task.Git({"add", "staged.txt"});
    }
    ASSERT_OK(os::RemoveAll(store));

    ASSERT_OK(TakeBackBranch(ctx_, *folders.Branch));
    task.Git({"add", "-A"});
    task.Git({"-c", "user.name=w", "-c", "user.email=w@example.com", "commit", "-qm", "the worker's"});
    EXPECT_EQ(task.Git({"show", "HEAD:staged.txt"}) + "\n", text);
  }
}

}  // namespace
}  // namespace qv::gitops
