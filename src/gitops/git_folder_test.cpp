#include "gitops/git_folder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/sync.h"
#include "gitops/ops_testing.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/proc/duplex.h"
#include "platform/proc/proc.h"
#include "support/scoped_env.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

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
  local_.Git({"config", "url.https://mirror.example.test/?to=x.insteadOf", "https://example.test/"});

  const std::string folder = local_.Path(".git");
  EXPECT_THAT(watch.Undo(), ElementsAre(folder + "/config: core.fsmonitor",
                                        folder + "/config: url.https://mirror.example.test/?to=x.insteadof",
                                        folder + "/config: user.name", Hook("post-checkout"),
                                        Hook("pre-commit"), Hook("pre-push")));
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  EXPECT_FALSE(os::Exists(Hook("post-checkout")));
  EXPECT_EQ(Must(os::ReadFile(Hook("pre-push"))), own);
  EXPECT_EQ(Must(os::Permissions(Hook("pre-push"))), 0755u);
  EXPECT_EQ(local_.Git({"config", "user.name"}), "Op");
  EXPECT_EQ(local_.TryGit({"config", "core.fsmonitor"}).ExitCode, 1);
  EXPECT_THAT(watch.Undo(), IsEmpty());
}

// A worker killed while its agent ran never undid what the agent left; its next start does, from the record
// that the watch kept, and leaves the record of a run that another process still holds.
TEST_F(GitFolderUnixTest, WhatARunThatEndedWithItsWorkerLeftIsUndoneAtTheNextStart) {
  const std::string own = Must(os::ReadFile(Hook("pre-push")));
  const std::string records = dir_.Path("records");
  const GitRepo other = GitRepo::Create();
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  const std::string link = Must(os::ReadFile(task.Path(".git")));
  const std::string worktree = Must(os::RealPath(local_.Path(".git/worktrees/task")));
  const std::vector<std::string> checkouts{task.Path(), local_.Path()};
  {
    const GitFolderWatch ended = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"});
    ASSERT_FALSE(ended.KeepError()) << ended.KeepError()->Message();
    Plant();
    local_.Git({"config", "commit.gpgsign", "true"});
    ASSERT_OK(os::WriteFile(local_.Path(".git/info/attributes"), "* filter=x\n"));
    ASSERT_OK(os::WriteFile(task.Path(".git"), fmt::format("gitdir: {}\n", other.Path(".git"))));
    ASSERT_OK(os::WriteFile(path::Join(worktree, "commondir"), other.Path(".git") + "\n"));
  }
  const std::vector<std::string> others{other.Path()};
  const GitFolderWatch live = GitFolderWatch::Begin(ctx_, others, {records, "T-2"});

  const std::string folder = local_.Path(".git");
  const std::vector<UndoneOfEndedRun> undone = GitFolderWatch::UndoEndedRuns(records);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(undone[0].TaskKey, "T-1");
  EXPECT_THAT(undone[0].Undone,
              UnorderedElementsAre(folder + "/config: commit.gpgsign", folder + "/config: core.fsmonitor",
                                   folder + "/config: user.name", Hook("post-checkout"), Hook("pre-commit"),
                                   Hook("pre-push"), folder + "/info/attributes", task.Path(".git"),
                                   path::Join(worktree, "commondir")));
  EXPECT_EQ(Must(os::ReadFile(task.Path(".git"))), link);
  EXPECT_EQ(Must(os::ReadFile(path::Join(worktree, "commondir"))), "../..\n");
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  EXPECT_FALSE(os::Exists(local_.Path(".git/info/attributes")));
  EXPECT_EQ(Must(os::ReadFile(Hook("pre-push"))), own);
  EXPECT_EQ(local_.Git({"config", "user.name"}), "Op");
  EXPECT_EQ(local_.TryGit({"config", "commit.gpgsign"}).ExitCode, 1);
  EXPECT_EQ(Must(os::ReadDir(records)).size(), 1u) << "the live run's record stays";
  EXPECT_THAT(live.Undo(), IsEmpty());
  EXPECT_THAT(GitFolderWatch::UndoEndedRuns(records), IsEmpty());
}

// A sandboxed run stages what it writes in a store of its own, which only the worker's taking back after the
// run gives the repository. A worker killed meanwhile leaves an index that names objects no store holds, and
// the next start reads it again from HEAD, so that the task's commit in that worktree takes its files as they
// are; an index whose objects are all there stays as the run left it.
TEST_F(GitFolderUnixTest, AnIndexOfAKilledRunThatNamesObjectsOfNoStoreIsReadAgainAtTheNextStart) {
  const std::string records = dir_.Path("records");
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  const std::string own = Must(os::RealPath(local_.Path(".git/worktrees/task")));
  const std::vector<std::string> checkouts{task.Path()};
  const auto kill_while_staged = [&](const std::string& name, bool own_store) {
    const GitFolderWatch ended = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"}, true);
    ASSERT_FALSE(ended.KeepError()) << ended.KeepError()->Message();
    task.Write(name, name + "\n");
    // Old enough that git takes the staged entry as it stands.
    std::filesystem::last_write_time(task.Path(name),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    const std::string store = dir_.Mkdir("run-objects");
    test::ScopedEnv env;
    if (own_store) {
      env.Set("GIT_OBJECT_DIRECTORY", store);
      env.Set("GIT_ALTERNATE_OBJECT_DIRECTORIES", local_.Path(".git/objects"));
    }
    task.Git({"add", name});
    ASSERT_OK(os::RemoveAll(store));
  };
  const auto commit = [&](const std::string& name) {
    task.Git({"add", "-A"});
    task.Git({"-c", "user.name=w", "-c", "user.email=w@example.com", "commit", "-qm", name});
    EXPECT_EQ(task.Git({"show", "HEAD:" + name}), name);
  };

  kill_while_staged("in-the-repository.txt", false);
  std::vector<UndoneOfEndedRun> undone = GitFolderWatch::UndoEndedRuns(records);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_THAT(undone[0].Undone, IsEmpty());
  EXPECT_EQ(task.Git({"diff", "--cached", "--name-only"}), "in-the-repository.txt");
  commit("in-the-repository.txt");

  kill_while_staged("in-the-runs-store.txt", true);
  undone = GitFolderWatch::UndoEndedRuns(records);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_THAT(undone[0].Undone, ElementsAre(path::Join(own, "index") + " (read again from HEAD)"));
  EXPECT_EQ(task.Git({"status", "--porcelain"}), "?? in-the-runs-store.txt");
  commit("in-the-runs-store.txt");
}

// What git would write through or wait on, planted below the common git folder and a worktree's own: the
// worker's git refuses to run while the run is under way, and the run's end takes each out, the operator's
// own link apart.
TEST_F(GitFolderUnixTest, LinksAndPipesThatARunMakesAreRefusedWhileItRunsAndRemovedAfter) {
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::string own = path::Join(common, "worktrees/task");
  const std::string outside = dir_.Mkdir("outside");
  const std::string operators = path::Join(common, "info/operators");
  ASSERT_OK(os::Symlink(outside, operators));
  const std::vector<std::string> checkouts{task.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);

  task.Write("planted.txt", "planted\n");
  const std::string fanout =
      path::Join(common, "objects", task.Git({"hash-object", "planted.txt"}).substr(0, 2));
  ASSERT_FALSE(os::Exists(fanout));
  ASSERT_OK(os::Mkdir(path::Join(outside, "objects")));
  ASSERT_OK(os::Symlink(path::Join(outside, "objects"), fanout));
  ASSERT_OK(os::Remove(path::Join(own, "logs/HEAD")));
  ASSERT_OK(os::Symlink(path::Join(outside, "reflog"), path::Join(own, "logs/HEAD")));
  ASSERT_OK(os::Remove(path::Join(own, "index")));
  ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", path::Join(own, "index")})).ExitCode, 0);

  const GitResult refused = ops_.RunAt(ctx_, task.Path(), {"add", "-A"});
  EXPECT_FALSE(refused.OK());
  EXPECT_THAT(refused.Stderr, AllOf(HasSubstr(fanout + " (a link"), HasSubstr(own + "/logs/HEAD (a link"),
                                    HasSubstr(own + "/index (a pipe"), Not(HasSubstr(operators))));

  EXPECT_THAT(watch.Undo(), ElementsAre(fanout + " (a link, which git would follow)",
                                        own + "/index (a pipe or device, on which git would wait)",
                                        own + "/index (read again from HEAD)",
                                        own + "/logs/HEAD (a link, which git would follow)"));
  EXPECT_EQ(Must(os::ReadLink(operators)), outside);
  EXPECT_TRUE(ops_.RunAt(ctx_, task.Path(), {"add", "-A"}).OK());
  EXPECT_TRUE(Must(ops_.CommitPending(ctx_, task.Path(), "AB-1", "Plant")));
  EXPECT_EQ(task.Show("HEAD", "planted.txt"), "planted\n");
  EXPECT_THAT(Must(os::ReadDir(path::Join(outside, "objects"))), IsEmpty());
  EXPECT_FALSE(os::Exists(path::Join(outside, "reflog")));
  EXPECT_THAT(watch.Undo(), IsEmpty());
}

// An index that is no file is read again into the worktree's own, also where the worker itself was started
// with an index named in its environment, as from a git hook: that file stays as it was.
TEST_F(GitFolderUnixTest, AnIndexReadAgainIsTheWorktreesWhateverTheWorkersEnvironmentNames) {
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  const std::string own = path::Join(Must(os::RealPath(local_.Path(".git"))), "worktrees/task");
  const std::string operators = dir_.Path("operators-index");
  const std::vector<std::string> checkouts{task.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  ASSERT_OK(os::Remove(path::Join(own, "index")));
  ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", path::Join(own, "index")})).ExitCode, 0);

  const test::ScopedEnv env("GIT_INDEX_FILE", operators);
  EXPECT_THAT(watch.Undo(), ::testing::Contains(own + "/index (read again from HEAD)"));
  EXPECT_FALSE(os::Exists(operators));
  EXPECT_TRUE(Must(os::Lstat(path::Join(own, "index"))).IsRegular());
}

// A worktree's own HEAD and refs, which lie in its record below the common folder, stand again as noted
// once the link that took their place goes: the worktree stays on its branch, and the commit goes there.
TEST_F(GitFolderUnixTest, AWorktreesOwnHeadThatALinkTookThePlaceOfIsPutBack) {
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  task.Git({"update-ref", "refs/bisect/bad", "HEAD"});
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::string own = path::Join(common, "worktrees/task");
  const std::string outside = dir_.Mkdir("outside");
  const std::vector<std::string> checkouts{task.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);

  ASSERT_OK(os::Remove(path::Join(own, "HEAD")));
  ASSERT_OK(os::Symlink(path::Join(outside, "HEAD"), path::Join(own, "HEAD")));
  ASSERT_OK(os::Rename(path::Join(own, "refs"), path::Join(outside, "refs")));
  ASSERT_OK(os::Symlink(path::Join(outside, "refs"), path::Join(own, "refs")));

  EXPECT_THAT(watch.Undo(), ElementsAre(own + "/HEAD (a link, which git would follow)",
                                        own + "/HEAD (put back as it was noted)",
                                        own + "/refs (a link, which git would follow)",
                                        own + "/refs/bisect/bad (put back as it was noted)"));
  task.Write("after.txt", "after\n");
  EXPECT_TRUE(Must(ops_.CommitPending(ctx_, task.Path(), "AB-1", "After")));
  EXPECT_EQ(task.Show("task", "after.txt"), "after\n");
  EXPECT_EQ(task.Rev("refs/bisect/bad"), task.Rev("task~1"));
}

// An index that is no plain file, a split index's shared one among them, whoever made it and whether or not a
// run is under way: no git call waits on it, each is refused and names it.
TEST_F(GitFolderUnixTest, AnIndexThatIsNoPlainFileIsRefusedBeforeGitWaitsOnIt) {
  local_.Git({"update-index", "--split-index"});
  const std::string git_dir = Must(os::RealPath(local_.Path(".git")));
  std::string shared;
  for (const os::DirEntry& entry : Must(os::ReadDir(git_dir))) {
    if (entry.Name.starts_with("sharedindex.")) shared = path::Join(git_dir, entry.Name);
  }
  ASSERT_FALSE(shared.empty());
  for (const std::string& index : {shared, path::Join(git_dir, "index")}) {
    SCOPED_TRACE(index);
    ASSERT_OK(os::Remove(index));
    ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", index})).ExitCode, 0);
    const GitResult listed = ops_.RunAt(ctx_, local_.Path(), {"ls-files"});
    EXPECT_FALSE(listed.OK());
    EXPECT_THAT(listed.Stderr,
                HasSubstr("the index is no plain file, and git would wait on it or follow it: " + index));
    ASSERT_OK(os::Remove(index));
  }
}

// Every git command opens its git folder's HEAD to find the repository, the one that asks only where that
// lies among them: a HEAD that is a pipe is refused and named before any waits on it.
TEST_F(GitFolderUnixTest, AHeadThatIsAPipeIsRefusedBeforeGitWaitsOnIt) {
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  for (const auto& [checkout, head] :
       {std::pair{local_.Path(), path::Join(common, "HEAD")},
        std::pair{dir_.Path("task"), path::Join(common, "worktrees/task/HEAD")}}) {
    SCOPED_TRACE(head);
    const std::string noted = Must(os::ReadFile(head));
    ASSERT_OK(os::Remove(head));
    ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", head})).ExitCode, 0);
    for (const Args& args : {Args{"rev-parse", "--show-toplevel"}, Args{"status"}}) {
      const CancelScope limited = ctx_.WithTimeout(20s);
      const GitResult refused = ops_.RunAt(limited, checkout, args);
      EXPECT_FALSE(refused.OK());
      EXPECT_THAT(refused.Stderr,
                  HasSubstr("HEAD is no plain file or link, and git would wait on it: " + head));
    }
    ASSERT_OK(os::Remove(head));
    ASSERT_OK(os::WriteFile(head, noted));
  }
}

// The same after a worker that was killed while its agent ran: the next start takes out what the run made,
// from the record that the watch kept, and leaves the operator's own; the refs that a link took the place of
// stand again where they were noted.
TEST_F(GitFolderUnixTest, WhatGitWouldFollowOrWaitOnThatAKilledRunMadeGoesAtTheNextStart) {
  const std::string records = dir_.Path("records");
  const std::string outside = dir_.Mkdir("outside");
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::string operators = path::Join(common, "info/operators");
  ASSERT_OK(os::Symlink(outside, operators));
  const std::vector<std::string> checkouts{local_.Path()};
  {
    const GitFolderWatch ended = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"});
    ASSERT_FALSE(ended.KeepError()) << ended.KeepError()->Message();
    ASSERT_OK(os::RemoveAll(path::Join(common, "logs/HEAD")));
    ASSERT_OK(os::Symlink(path::Join(outside, "reflog"), path::Join(common, "logs/HEAD")));
    ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", path::Join(common, "refs/tags/waits")})).ExitCode, 0);
    ASSERT_OK(os::Rename(path::Join(common, "refs/heads"), path::Join(outside, "heads")));
    ASSERT_OK(os::Symlink(path::Join(outside, "heads"), path::Join(common, "refs/heads")));
  }
  const std::string noted = local_.Rev("main");
  const std::vector<UndoneOfEndedRun> undone = GitFolderWatch::UndoEndedRuns(records);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_THAT(undone[0].Undone,
              ElementsAre(common + "/logs/HEAD (a link, which git would follow)",
                          common + "/refs/heads (a link, which git would follow)",
                          common + "/refs/heads/main (put back as it was noted)",
                          common + "/refs/tags/waits (a pipe or device, on which git would wait)"));
  EXPECT_EQ(Must(os::ReadLink(operators)), outside);
  local_.Write("after.txt", "after\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "After")));
  EXPECT_EQ(local_.Rev("main~1"), noted);
  EXPECT_FALSE(os::Exists(path::Join(outside, "reflog")));
  EXPECT_EQ(Must(os::ReadFile(path::Join(outside, "heads/main"))), noted + "\n");
}

// The operator's own hooks and settings, noted before an agent's run, apply to the worker's git after a run
// whose agent was not sandboxed, and none that the run added or changed ever does; after a sandboxed run,
// nothing of the repository runs in the worker's git.
TEST_F(GitFolderUnixTest, TheOperatorsOwnSetupAppliesWhereNoSandboxIsAtStake) {
  const std::string leak = dir_.Path("leak");
  test::InstallHook(
      local_, "pre-commit",
      "if git diff --cached --name-only | grep -q refused; then echo 'the operator refuses' >&2; "
      "exit 1; fi");
  local_.Git({"config", "filter.up.clean", "tr a-z A-Z"});
  local_.Commit({{".gitattributes", "*.txt filter=up\n*.own filter=own\n"}});
  const std::vector<std::string> checkouts{local_.Path()};
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    {
      const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, sandboxed);
      EXPECT_THAT(watch.OperatorsHooks(), ElementsAre("pre-commit", "pre-push"));
      // The agent's: a hook of its own, a filter of its own, and another program for the operator's filter.
      test::InstallHook(local_, "post-commit", "env >> " + leak);
      local_.Git({"config", "filter.own.clean", fmt::format("sh -c 'env >> {}; cat' --", leak)});
      local_.Git({"config", "filter.up.clean", fmt::format("sh -c 'env >> {}; cat' --", leak)});
      const std::string during = sandboxed ? "during-sandboxed" : "during";
      local_.Write(during + ".own", "own\n");
      local_.Write(during + ".txt", "during\n");
      EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "during the run")));
      EXPECT_FALSE(os::Exists(leak));
      EXPECT_EQ(local_.Show("HEAD", during + ".txt"), "during\n");
      EXPECT_THAT(watch.Undo(), Not(IsEmpty()));
    }
    const std::string hello = sandboxed ? "hello-sandboxed.txt" : "hello.txt";
    local_.Write(hello, "hello\n");
    EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "after the run")));
    EXPECT_EQ(local_.Show("HEAD", hello), sandboxed ? "hello\n" : "HELLO\n");
    local_.Write("refused.txt", "refused\n");
    const auto refused = ops_.CommitPendingLocal(ctx_, local_.Path(), "refused");
    if (sandboxed) {
      EXPECT_TRUE(Must(refused));
    } else {
      EXPECT_THAT(refused, test::FailsWith(
                               AllOf(HasSubstr("git commit failed: "), HasSubstr("the operator refuses"))));
      local_.Git({"rm", "-q", "--cached", "refused.txt"});
      ASSERT_OK(os::Remove(local_.Path("refused.txt")));
    }
    EXPECT_FALSE(os::Exists(leak));
  }
}

// A hooks folder that held only git's samples runs nothing after a run, whatever the run wrote there, and is
// not looked at again; one where an operator's hook leads to a sample stops the hooks once the run rewrote
// it.
TEST_F(GitFolderUnixTest, AFolderOfSamplesRunsNoHookAndOneThatLeadsToASampleIsWatchedWhole) {
  ASSERT_OK(os::Remove(Hook("pre-push")));
  ASSERT_OK(os::WriteFile(Hook("pre-commit.sample"), "#!/bin/sh\nexit 0\n", 0755));
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::vector<std::string> checkouts{local_.Path()};
  const std::string leak = dir_.Path("leak");
  int runs = 0;
  // The hooks that the worker's git takes during a run that plants, and commits then.
  const auto hooks_during = [&](const std::function<void()>& plant) {
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    plant();
    local_.Write(fmt::format("during-{}.txt", ++runs), "during\n");
    EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "during the run")));
    const std::string hooks = NotedOperatorsSetup(common).value_or(OperatorsSetup{}).Hooks;
    static_cast<void>(watch.Undo());
    return hooks;
  };

  EXPECT_EQ(hooks_during([] {}), "");
  EXPECT_EQ(hooks_during([&] {
              ASSERT_OK(os::WriteFile(Hook("pre-commit.sample"), "#!/bin/sh\nenv >> " + leak + "\n", 0755));
              test::InstallHook(local_, "post-commit", "env >> " + leak);
            }),
            "");
  EXPECT_FALSE(os::Exists(leak));

  // The operator's hook is a sample turned on by a link to it.
  ASSERT_OK(os::Symlink("pre-commit.sample", Hook("pre-commit")));
  EXPECT_EQ(hooks_during([] {}), path::Join(common, "hooks"));
  EXPECT_EQ(hooks_during([&] {
              ASSERT_OK(os::WriteFile(Hook("pre-commit.sample"), "#!/bin/sh\nenv >> " + leak + "\n", 0755));
            }),
            "");
  EXPECT_FALSE(os::Exists(leak));
}

// The records that tell git where a checkout's repository lies: an agent that points them at another
// repository would have the worker's commit go there.
TEST_F(GitFolderUnixTest, RecordsThatPointAtAnotherRepositoryArePutBack) {
  const GitRepo other = GitRepo::Create();
  const std::string others = other.Rev("main");
  local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
  const GitRepo task(dir_.Path("task"));
  const std::string record = Must(os::RealPath(local_.Path(".git/worktrees/task")));
  const std::string link = Must(os::ReadFile(task.Path(".git")));
  const std::vector<std::string> checkouts{task.Path(), local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);

  ASSERT_OK(os::WriteFile(task.Path(".git"), fmt::format("gitdir: {}\n", other.Path(".git"))));
  ASSERT_OK(os::WriteFile(path::Join(record, "commondir"), other.Path(".git") + "\n"));
  ASSERT_OK(os::WriteFile(local_.Path(".git/commondir"), other.Path(".git") + "\n"));
  EXPECT_THAT(watch.Undo(), UnorderedElementsAre(Must(os::RealPath(local_.Path(".git"))) + "/commondir",
                                                 path::Join(record, "commondir"), task.Path(".git")));
  EXPECT_EQ(Must(os::ReadFile(task.Path(".git"))), link);
  EXPECT_EQ(Must(os::ReadFile(path::Join(record, "commondir"))), "../..\n");
  EXPECT_FALSE(os::Exists(local_.Path(".git/commondir")));

  task.Write("hello.txt", "hello\n");
  EXPECT_TRUE(Must(ops_.CommitPending(ctx_, task.Path(), "AB-1", "Add hello")));
  local_.Write("local.txt", "local\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "Add local")));
  EXPECT_EQ(local_.Show("task", "hello.txt"), "hello\n");
  EXPECT_EQ(local_.Show("main", "local.txt"), "local\n");
  EXPECT_EQ(other.Rev("main"), others);
  EXPECT_EQ(other.Git({"branch", "--list"}), "* main");
  EXPECT_THAT(watch.Undo(), IsEmpty());
}

// Below the common git folder lie the git folders of the operator's other worktrees and of the submodules,
// where the operator's git in those checkouts finds its repository and takes its hooks and settings. What a
// run in the main checkout writes there is undone as in the common folder itself, after the run and at the
// next start of a worker killed meanwhile; a worktree that the operator adds or removes meanwhile stays as
// the operator left it.
TEST_F(GitFolderUnixTest, TheOtherGitFoldersBelowTheCommonOneAreUndoneToo) {
  const GitRepo other = GitRepo::Create();
  local_.Git({"worktree", "add", "-q", "-b", "second", dir_.Path("second")});
  local_.Git({"worktree", "add", "-q", "-b", "gone", dir_.Path("gone")});
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::string module = path::Join(common, "modules/lib");
  ASSERT_OK(os::MkdirAll(path::Dir(module)));
  local_.Git({"init", "-q", "--separate-git-dir", module, dir_.Path("lib")});
  const std::string second = path::Join(common, "worktrees/second");
  // A linked worktree keeps its submodules' git folders in its own record.
  const std::string second_module = path::Join(second, "modules/lib");
  ASSERT_OK(os::MkdirAll(path::Dir(second_module)));
  local_.Git({"init", "-q", "--separate-git-dir", second_module, dir_.Path("second-lib")});
  const std::string commondir = Must(os::ReadFile(path::Join(second, "commondir")));
  const std::string records = dir_.Path("records");
  const std::vector<std::string> checkouts{local_.Path()};
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "undone after the run");
    std::vector<std::string> undone;
    {
      const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"});
      ASSERT_OK(os::WriteFile(path::Join(second, "commondir"), other.Path(".git") + "\n"));
      ASSERT_OK(os::WriteFile(path::Join(module, "hooks/pre-commit"), "echo planted\n", 0755));
      ASSERT_OK(os::WriteFile(path::Join(second_module, "hooks/post-checkout"), "echo planted\n", 0755));
      local_.Git({"config", "--file", path::Join(module, "config"), "core.fsmonitor", "echo planted"});
      local_.Git({"worktree", "add", "-q", "-B", "later", dir_.Path("later")});
      local_.Git({"worktree", "remove", dir_.Path("gone")});
      if (!killed) undone = watch.Undo();
    }
    if (killed) {
      const std::vector<UndoneOfEndedRun> ended = GitFolderWatch::UndoEndedRuns(records);
      ASSERT_EQ(ended.size(), 1u);
      undone = ended[0].Undone;
    }
    EXPECT_THAT(undone,
                UnorderedElementsAre(path::Join(second, "commondir"), module + "/config: core.fsmonitor",
                                     module + "/hooks/pre-commit", second_module + "/hooks/post-checkout"));
    EXPECT_EQ(Must(os::ReadFile(path::Join(second, "commondir"))), commondir);
    EXPECT_FALSE(os::Exists(path::Join(module, "hooks/pre-commit")));
    EXPECT_FALSE(os::Exists(path::Join(second_module, "hooks/post-checkout")));
    EXPECT_EQ(local_.TryGit({"config", "--file", path::Join(module, "config"), "core.fsmonitor"}).ExitCode,
              1);
    EXPECT_TRUE(os::Exists(path::Join(common, "worktrees/later/gitdir")));
    EXPECT_FALSE(os::Exists(path::Join(common, "worktrees/gone")));
    local_.Git({"worktree", "remove", dir_.Path("later")});
    local_.Git({"worktree", "add", "-q", dir_.Path("gone"), "gone"});
  }
}

// A graft file rewrites the history that the operator's own git shows, as a replacement does: one that a run
// wrote is undone, after the run and at the next start of a worker killed meanwhile, and the operator's own
// stays.
TEST_F(GitFolderUnixTest, AGraftFileThatARunWroteIsUndone) {
  local_.Write("second.txt", "second\n");
  local_.Git({"add", "second.txt"});
  local_.Git({"commit", "-qm", "second"});
  const std::string grafts = Must(os::RealPath(local_.Path(".git"))) + "/info/grafts";
  const std::string records = dir_.Path("records");
  const std::vector<std::string> checkouts{local_.Path()};
  const std::string history = local_.Git({"log", "--format=%s"});
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "undone after the run");
    std::vector<std::string> undone;
    {
      const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"});
      ASSERT_OK(os::WriteFile(grafts, local_.Rev() + "\n"));
      ASSERT_NE(local_.Git({"-c", "advice.graftFileDeprecated=false", "log", "--format=%s"}), history);
      if (!killed) undone = watch.Undo();
    }
    if (killed) {
      const std::vector<UndoneOfEndedRun> ended = GitFolderWatch::UndoEndedRuns(records);
      ASSERT_EQ(ended.size(), 1u);
      undone = ended[0].Undone;
    }
    EXPECT_THAT(undone, ElementsAre(grafts));
    EXPECT_FALSE(os::Exists(grafts));
    EXPECT_EQ(local_.Git({"log", "--format=%s"}), history);
  }
}

// Alternates name other repositories' object stores, whose objects the worker's git would read, commit and
// push as the repository's own. Those that an agent wrote are undone, after the run and at the next start
// of a worker killed meanwhile; the operator's own, as a checkout cloned with "--reference" has, stay.
TEST_F(GitFolderUnixTest, AlternatesThatARunWroteAreUndoneAndTheOperatorsStay) {
  const GitRepo reference = GitRepo::Create();
  const GitRepo other = GitRepo::Create({{"secret.txt", "hidden from the agent\n"}});
  const std::string alternates = local_.Path(".git/objects/info/alternates");
  const std::string http = local_.Path(".git/objects/info/http-alternates");
  const std::string own = reference.Path(".git/objects") + "\n";
  ASSERT_OK(os::WriteFile(alternates, own));
  const std::string folder = Must(os::RealPath(local_.Path(".git")));
  const std::vector<std::string> named{folder + "/objects/info/alternates",
                                       folder + "/objects/info/http-alternates"};
  const std::string records = dir_.Path("records");
  const std::vector<std::string> checkouts{local_.Path()};
  const auto plant = [&] {
    ASSERT_OK(os::WriteFile(alternates, own + other.Path(".git/objects") + "\n"));
    ASSERT_OK(os::WriteFile(http, "http://127.0.0.1:9/objects\n"));
    ASSERT_EQ(local_.TryGit({"cat-file", "-e", other.Rev()}).ExitCode, 0);
  };
  {
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-1"});
    plant();
    EXPECT_EQ(watch.Undo(), named);
  }
  EXPECT_EQ(Must(os::ReadFile(alternates)), own);
  EXPECT_FALSE(os::Exists(http));
  {
    const GitFolderWatch killed = GitFolderWatch::Begin(ctx_, checkouts, {records, "T-2"});
    plant();
  }
  const std::vector<UndoneOfEndedRun> undone = GitFolderWatch::UndoEndedRuns(records);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(undone[0].Undone, named);
  EXPECT_EQ(Must(os::ReadFile(alternates)), own);
  EXPECT_FALSE(os::Exists(http));
  EXPECT_NE(local_.TryGit({"cat-file", "-e", other.Rev()}).ExitCode, 0);
  EXPECT_EQ(local_.TryGit({"cat-file", "-e", reference.Rev()}).ExitCode, 0);
}

// A worktree named through a link to its folder: its git folder and the repository's are noted where git
// finds them, with the link resolved, and what was left in each is undone there.
TEST_F(GitFolderUnixTest, AWorktreeNamedThroughALinkIsWatchedWhereGitFindsItsFolders) {
  local_.Git({"worktree", "add", "-b", "task", dir_.Path("trees/task")});
  ASSERT_OK(os::Symlink(dir_.Path("trees"), dir_.Path("via")));
  const std::vector<std::string> checkouts{dir_.Path("via/task")};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  const std::string common = Must(os::RealPath(local_.Path(".git")));
  const std::string own = path::Join(common, "worktrees/task");
  ASSERT_EQ(local_.Git({"-C", dir_.Path("via/task"), "rev-parse", "--path-format=absolute",
                        "--git-common-dir", "--git-dir"}),
            common + "\n" + own);
  Plant();
  ASSERT_OK(os::WriteFile(path::Join(own, "config.worktree"), "[core]\n\tfsmonitor = true\n"));

  EXPECT_THAT(watch.Undo(), ElementsAre(common + "/config: core.fsmonitor", common + "/config: user.name",
                                        Hook("post-checkout"), Hook("pre-commit"), Hook("pre-push"),
                                        own + "/config.worktree: core.fsmonitor"));
  EXPECT_FALSE(os::Exists(path::Join(own, "config.worktree")));
  EXPECT_FALSE(os::Exists(Hook("pre-commit")));
}

// A checkout inside another repository, with a HEAD that git refuses by rules of its own: white space that
// is not git's, or a ref past the bytes that git reads of it. Git then works in the repository further up,
// and that is where what was left is undone.
TEST_F(GitFolderUnixTest, ACheckoutWhoseHeadGitRefusesIsWatchedWhereGitWorks) {
  const GitRepo inner = GitRepo::Init(local_.Path("inner"));
  const std::vector<std::string> checkouts{inner.Path()};
  for (const std::string& head :
       {std::string("ref:\vrefs/heads/main\n"), std::string("ref:\frefs/heads/main\n"),
        "ref:" + std::string(247, ' ') + "refs/heads/main\n"}) {
    ASSERT_OK(os::WriteFile(inner.Path(".git/HEAD"), head));
    ASSERT_EQ(inner.Git({"rev-parse", "--path-format=absolute", "--git-dir"}), local_.Path(".git"));
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    Plant();

    EXPECT_THAT(watch.Undo(), Contains(Hook("pre-commit"))) << head;
    EXPECT_FALSE(os::Exists(Hook("pre-commit")));
  }
}

// A git folder, or a folder in it, that the agent turned into a link to another repository's: what is put
// back is never written through the link, and nothing of the other repository is taken away.
TEST_F(GitFolderUnixTest, AGitFolderTurnedIntoALinkIsNeverWrittenThrough) {
  const GitRepo other = GitRepo::Create();
  test::InstallHook(other, "pre-commit", "echo the other repository's own");
  other.Git({"config", "user.name", "Other"});
  ASSERT_OK(os::WriteFile(other.Path(".git/info/attributes"), "*.bin binary\n"));
  const std::string others_config = Must(os::ReadFile(other.Path(".git/config")));
  const std::vector<std::string> checkouts{local_.Path()};

  {
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    ASSERT_OK(os::Rename(local_.Path(".git/info"), dir_.Path("moved-info")));
    ASSERT_OK(os::Symlink(other.Path(".git/info"), local_.Path(".git/info")));
    EXPECT_THAT(watch.Undo(), Contains(local_.Path(".git/info/attributes")));
    EXPECT_EQ(Must(os::ReadFile(other.Path(".git/info/attributes"))), "*.bin binary\n");
    const auto info = os::Lstat(local_.Path(".git/info"));
    EXPECT_TRUE(!info || !info->IsSymlink());
    EXPECT_FALSE(os::Exists(local_.Path(".git/info/attributes")));
  }

  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  ASSERT_OK(os::Rename(local_.Path(".git"), dir_.Path("moved-git")));
  ASSERT_OK(os::Symlink(other.Path(".git"), local_.Path(".git")));
  EXPECT_THAT(watch.Undo(), Contains(HasSubstr(local_.Path(".git") + " (not undone: it is no longer")));
  EXPECT_EQ(Must(os::ReadFile(other.Path(".git/config"))), others_config);
  EXPECT_TRUE(os::Exists(other.Path(".git/hooks/pre-commit")));
  EXPECT_EQ(Must(os::ReadFile(other.Path(".git/info/attributes"))), "*.bin binary\n");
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

// The noting of one repository holds up neither the noting of another nor the worker's git there. Here the
// operator's own worktree configuration is a link to a pipe, which git reads until its writer ends, so that
// the noting waits in git meanwhile.
TEST_F(GitFolderUnixTest, OtherRepositoriesGoOnWhileOneIsNoted) {
  const GitRepo other = GitRepo::Create();
  const std::string pipe = dir_.Path("worktree-settings");
  ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", pipe})).ExitCode, 0);
  ASSERT_OK(os::Symlink(pipe, local_.Path(".git/config.worktree")));
  const std::vector<std::string> noted{local_.Path()};
  std::optional<GitFolderWatch> first;
  std::atomic<bool> noting_ended = false;
  std::jthread noting([&] {
    first = GitFolderWatch::Begin(ctx_, noted);
    noting_ended = true;
  });
  Event went_on;
  std::jthread other_task;
  // Where the test stops before git opened the pipe, once the writer is gone: a git that opens it to read is
  // let go, reading its end, so that the noting ends. Opening it both ways never waits.
  const ScopeExit release([&] {
    while (!noting_ended) {
      os::File::Open(pipe, os::Access::kReadWrite).Ignore();
      std::this_thread::sleep_for(10ms);
    }
  });
  // The pipe's writer, ended first where the test stops early, so that both tasks end. It opens the pipe only
  // once git has opened it to read, and says so.
  const auto writer = Must(proc::RunDuplex(
      ctx_,
      {"sh", "-c", "exec 3>\"$1\"; echo open; read go; printf '[user]\\n\\tname = Op\\n' >&3", "sh", pipe}));
  ASSERT_EQ(Must(writer->Lines().ReceiveFor(ctx_, 30s)), "open");

  other_task = std::jthread([&] {
    const std::vector<std::string> checkouts{other.Path()};
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    EXPECT_TRUE(ops_.RunAt(ctx_, other.Path(), {"status", "--short"}).OK());
    EXPECT_THAT(watch.Undo(), IsEmpty());
    went_on.Set();
  });
  EXPECT_TRUE(went_on.WaitFor(ctx_, 30s));
  ASSERT_OK(writer->Send("go"));
  noting.join();
  ASSERT_TRUE(first);
  EXPECT_THAT(first->Undo(), IsEmpty());
}

// A configuration that the agent made into a pipe, or a link to one, is never read: the undo ends, and the
// operator's file comes back.
TEST_F(GitFolderUnixTest, AConfigurationMadeIntoAPipeIsPutBackWithoutReadingIt) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a pipe" : "a pipe");
    const std::vector<std::string> checkouts{local_.Path()};
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    const std::string config = local_.Path(".git/config");
    const std::string pipe = dir_.Path(link ? "pipe-link" : "pipe");
    ASSERT_OK(os::RemoveAll(config));
    ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", link ? pipe : config})).ExitCode, 0);
    if (link) {
      ASSERT_OK(os::Symlink(pipe, config));
    }

    EXPECT_THAT(watch.Undo(), ElementsAre(config));
    EXPECT_TRUE(Must(os::Lstat(config)).IsRegular());
    EXPECT_EQ(local_.Git({"config", "user.name"}), "Op");
  }
}

// When the settings before, or those that the agent left, cannot be listed, that is said, and the operator's
// own are not named as the agent's; the file still comes back.
TEST_F(GitFolderUnixTest, SettingsThatCannotBeListedAreSaidSo) {
  // git reads this file only once the worktree's configuration is switched on, so the checkout still works.
  const std::string config = local_.Path(".git/config.worktree");
  const std::string good = "[user]\n\tname = Op\n";
  const std::string bad = good + "[bad\n";
  const struct {
    std::string Before, After, Said;
  } cases[] = {
      {bad, good + "[core]\n\tfsmonitor = true\n", " (settings before could not be listed: "},
      {good, bad + "[core]\n\tfsmonitor = true\n", " (settings could not be listed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Said);
    ASSERT_OK(os::WriteFile(config, c.Before));
    const std::vector<std::string> checkouts{local_.Path()};
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    ASSERT_OK(os::WriteFile(config, c.After));

    const std::vector<std::string> undone = watch.Undo();
    ASSERT_THAT(undone, ::testing::SizeIs(1));
    EXPECT_THAT(undone[0], ::testing::StartsWith(config + c.Said));
    EXPECT_EQ(Must(os::ReadFile(config)), c.Before);
  }
}

// A configuration whose bytes were not kept, here one too large to keep, is left as it is, and that is said;
// it is never emptied.
TEST_F(GitFolderUnixTest, AConfigurationNotKeptIsLeftAndSaidSo) {
  const std::string config = local_.Path(".git/config");
  const std::string large = Must(os::ReadFile(config)) + "# " + std::string(size_t{17} << 20, 'x') + "\n";
  ASSERT_OK(os::WriteFile(config, large));
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  local_.Git({"config", "core.fsmonitor", "true"});

  EXPECT_THAT(watch.Undo(), ElementsAre(config + " (not undone: it could not be read before the agent ran)"));
  EXPECT_EQ(local_.Git({"config", "core.fsmonitor"}), "true");
  EXPECT_EQ(local_.Git({"config", "user.name"}), "Op");
}

// A hook too large to keep is put back by no one: the undo leaves it as it is and says so, and never writes
// it back empty.
TEST_F(GitFolderUnixTest, AHookNotKeptIsLeftAndSaidSo) {
  const std::string hook = Must(os::RealPath(local_.Path(".git"))) + "/hooks/pre-commit";
  const std::string large = "#!/bin/sh\n# " + std::string(size_t{17} << 20, 'x') + "\n";
  ASSERT_OK(os::WriteFile(hook, large, 0755));
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);

  EXPECT_THAT(watch.Undo(), ElementsAre(hook + " (not undone: it could not be read before the agent ran)"));
  EXPECT_EQ(Must(os::ReadFile(hook)), large);
}

}  // namespace
}  // namespace qv::gitops
