#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/ops_testing.h"
#include "gitops/pinned_folders.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/env.h"
#include "os/fs.h"
#include "support/programs.h"
#include "support/scoped_env.h"

namespace qv::gitops {
namespace {

using test::FailsWith;
using test::GitRepo;
using test::Must;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MirrorUnixTest : public OpsFixture {
 protected:
  MirrorUnixTest() {
    ops_.GitLock = [this](const Context& ctx, std::string_view name) { return locks_.Lock(ctx, name); };
  }

  // What git was asked while a new worktree was set up for `key`.
  std::string Traced(std::string_view key) {
    const std::string trace = dir_.Path(fmt::format("trace-{}", key));
    const test::ScopedEnv traced("GIT_TRACE", trace);
    StartTask(repo_, key);
    return Must(os::ReadFile(trace));
  }
  // The readings of the mirror's own configuration in such a trace, and the set-up's writes there.
  static size_t Readings(std::string_view trace) { return CountOf(trace, "git config --local"); }
  static size_t Writes(std::string_view trace) {
    return CountOf(trace, "git config --replace-all") + CountOf(trace, "git config user.");
  }

  // Past the time in which a change may leave a file's times as they were, so that a reading made next can be
  // kept.
  static void Settle() { std::this_thread::sleep_for(50ms); }

  // The remote and the identity as the set-up keeps them.
  void ExpectMended(const GitRepo& mirror) const {
    EXPECT_EQ(mirror.Git({"config", "--get-all", "remote.origin.url"}), origin_.Path());
    EXPECT_EQ(mirror.Git({"config", "user.name"}) + " <" + mirror.Git({"config", "user.email"}) + ">",
              kAgent);
  }

  KeyedMutex locks_;
  const GitRepo origin_ = GitRepo::CreateRemote();
  const HostedRepo repo_{"app", origin_.Path()};
};

TEST_F(MirrorUnixTest, TaskBranchOutlivesItsWorktreeAndEveryFetch) {
  const std::string work = StartTask(repo_).Commit({{"a.txt", "a"}});
  ops_.RemoveTaskWorktree(ctx_, "app", "AB-1");
  EXPECT_FALSE(dir_.Exists("AB-1"));

  const std::string newer = origin_.PushCommit("main", {{"b.txt", "b"}});
  EXPECT_EQ(StartTask(repo_, "AB-2").Rev(), newer);

  const Checkout again = Must(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main", true}));
  EXPECT_EQ(again.Branch, "agent/ab-1");
  EXPECT_EQ(GitRepo(again.Path).Rev(), work);
  EXPECT_TRUE(log_.Contains("Continuation: reattaching task branch"));
}

// A key named as its repository in another case gets the folder that the mirror leaves it from the first
// run on, though no mirror stood there when the run began: on a file system that ignores case, the other
// would be the reference checkout's.
TEST_F(MirrorUnixTest, AKeyNamedAsItsRepositoryKeepsOneFolderFromTheFirstRun) {
  const HostedRepo docs{"docs", origin_.Path()};
  const GitRepo first = StartTask(docs, "DOCS");
  EXPECT_EQ(first.Path(), dir_.Path("DOCS.task"));
  const std::string work = first.Commit({{"a.txt", "a"}});
  ops_.RemoveTaskWorktree(ctx_, "docs", "DOCS");
  EXPECT_FALSE(dir_.Exists("DOCS.task"));

  const Checkout again = Must(ops_.SetupTaskWorktree(ctx_, docs, {"DOCS", "branch", "main", true}));
  EXPECT_EQ(again.Path, dir_.Path("DOCS.task"));
  EXPECT_EQ(GitRepo(again.Path).Rev(), work);
  EXPECT_FALSE(dir_.Exists("DOCS"));
}

// The task branch is looked for while the mirror fetches the default branch, and is there once it is
// fetched.
TEST_F(MirrorUnixTest, TaskBranchThatOnlyOriginHasIsTakenWithTheNewDefaultBranch) {
  StartTask(repo_, "AB-2");
  const std::string newer = origin_.PushCommit("main", {{"b.txt", "b"}});
  const std::string theirs = origin_.PushCommit("agent/ab-1", {{"fix.txt", "x"}});

  const std::string trace = dir_.Path("trace");
  const Checkout made = [&] {
    const test::ScopedEnv traced("GIT_TRACE", trace);
    return Must(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main"}));
  }();
  EXPECT_EQ(CountOf(Must(os::ReadFile(trace)), "git rev-parse --verify refs/heads/agent/ab-1"), 1u);
  const GitRepo task(made.Path);
  EXPECT_EQ(task.CurrentBranch(), "agent/ab-1");
  EXPECT_EQ(task.Rev(), theirs);
  ASSERT_TRUE(made.Start);
  EXPECT_EQ(made.Start->Head + " " + made.Start->MergeBase + " " + made.Start->Branch.value_or("?"),
            theirs + " " + newer + " agent/ab-1");
  EXPECT_EQ(GitRepo(ops_.MirrorPath("app")).Rev("main"), newer);
  EXPECT_TRUE(log_.Contains("Reattaching existing task branch"));
  EXPECT_EQ(task.Git({"config", "user.name"}) + " <" + task.Git({"config", "user.email"}) + ">", kAgent);
}

// A new worktree's set-up reads the mirror's own configuration once, for the remote and the agent's identity
// both, and writes each setting that differs, and no other.
TEST_F(MirrorUnixTest, ANewWorktreeReadsTheMirrorsConfigurationOnce) {
  StartTask(repo_, "AB-1");
  const GitRepo mirror(ops_.MirrorPath("app"));
  for (const bool identity : {true, false}) {
    SCOPED_TRACE(identity ? "with the agent's identity" : "without one");
    if (!identity) ops_.GitUserName = ops_.GitUserEmail = "";
    mirror.Git({"config", "remote.origin.url", dir_.Path("elsewhere")});
    // A second address, which the operator's own git would push to as well.
    if (identity) mirror.Git({"config", "--add", "remote.origin.url", dir_.Path("also")});
    mirror.Git({"config", "user.name", "Someone Else"});
    const std::string trace = dir_.Path(identity ? "trace" : "trace-without");
    const std::string key = identity ? "AB-2" : "AB-3";
    {
      const test::ScopedEnv traced("GIT_TRACE", trace);
      StartTask(repo_, key);
    }
    EXPECT_EQ(CountOf(Must(os::ReadFile(trace)), "git config --local"), 1u);
    EXPECT_EQ(CountOf(Must(os::ReadFile(trace)), "git config user."), identity ? 1u : 0u);
    EXPECT_EQ(mirror.Git({"config", "--get-all", "remote.origin.url"}), origin_.Path());
    EXPECT_EQ(mirror.Git({"config", "user.name"}), identity ? "Test Agent" : "Someone Else");
    EXPECT_EQ(mirror.Git({"config", "user.email"}), "agent@example.test");
  }
}

// A later task's set-up takes what the last one read in the mirror's configuration while the files that git
// read are as they were. What a set-up writes there, as any change in between, is read with git at the next
// task, and what it then holds serves the one after.
TEST_F(MirrorUnixTest, AnUnchangedMirrorConfigurationIsNotReadAgain) {
  const std::string first = Traced("AB-1");
  EXPECT_EQ(Readings(first), 1u);
  EXPECT_EQ(Writes(first), 2u);
  Settle();
  const std::string second = Traced("AB-2");
  EXPECT_EQ(Readings(second), 1u);
  EXPECT_EQ(Writes(second), 0u);
  EXPECT_EQ(Readings(Traced("AB-3")), 0u);

  const GitRepo mirror(ops_.MirrorPath("app"));
  struct Change {
    std::string Name;
    std::function<void()> Make;
    bool Mended = true;
  };
  const std::vector<Change> changes = {
      {"a second address", [&] { mirror.Git({"config", "--add", "remote.origin.url", dir_.Path("also")}); }},
      {"another address", [&] { mirror.Git({"config", "remote.origin.url", dir_.Path("elsewhere")}); }},
      {"another identity", [&] { mirror.Git({"config", "user.name", "Someone Else"}); }},
      {"a setting of no concern", [&] { mirror.Git({"config", "core.logAllRefUpdates", "false"}); }, false},
  };
  int task = 4;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.Name);
    change.Make();
    Settle();
    const std::string changed = Traced(fmt::format("AB-{}", task++));
    EXPECT_EQ(Readings(changed), 1u);
    EXPECT_EQ(Writes(changed), change.Mended ? 1u : 0u);
    ExpectMended(mirror);
    if (change.Mended) {
      Settle();
      EXPECT_EQ(Readings(Traced(fmt::format("AB-{}", task++))), 1u);
    }
    const std::string next = Traced(fmt::format("AB-{}", task++));
    EXPECT_EQ(Readings(next) + Writes(next), 0u);
  }
}

// Where the mirror's files do not tell what git reads, or git would find another repository's, git reads the
// configuration at every task.
TEST_F(MirrorUnixTest, AMirrorWhoseFilesDoNotTellItsConfigurationIsReadEachTime) {
  StartTask(repo_, "AB-1");
  const GitRepo mirror(ops_.MirrorPath("app"));
  const std::string config = path::Join(mirror.Path(), "config");
  struct Case {
    std::string Name;
    std::function<void()> Make;
    std::function<void()> Undo = [] {};
  };
  const std::vector<Case> cases = {
      {"a link",
       [&] {
         Must(os::Rename(config, config + ".real"));
         Must(os::Symlink("config.real", config));
       }},
      {"a file past the limit",
       [&] { Must(os::AppendFile(config, "# " + std::string(size_t{256} << 10, 'x') + "\n")); }},
      // Which git passes by, as no git folder, but could take for one.
      {"a \".git\" in the mirror", [&] { Must(os::Mkdir(path::Join(mirror.Path(), kDotGit))); },
       [&] { Must(os::Remove(path::Join(mirror.Path(), kDotGit))); }},
      // Which names the mirror itself, but could name another.
      {"a \"commondir\" in the mirror",
       [&] { Must(os::WriteFile(path::Join(mirror.Path(), kCommonDirRecord), ".\n")); },
       [&] { Must(os::Remove(path::Join(mirror.Path(), kCommonDirRecord))); }},
  };
  int task = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string before = Must(os::ReadFile(config));
    c.Make();
    mirror.Git({"config", "user.name", "Someone Else"});
    for (int again = 0; again < 3; ++again) {
      Settle();
      EXPECT_EQ(Readings(Traced(fmt::format("AB-{}", task++))), 1u);
      ExpectMended(mirror);
    }
    c.Undo();
    os::Remove(config).Ignore();
    Must(os::WriteFile(config, before));
  }
}

// A run that is not sandboxed, or another worker, may change the file while git reads it and then give it
// its bytes and its modification time again: what git read then is not kept, and the next task's set-up reads
// the file with git again and mends it.
TEST_F(MirrorUnixTest, AConfigurationChangedWhileGitReadItIsReadAgain) {
  StartTask(repo_, "AB-1");
  const GitRepo mirror(ops_.MirrorPath("app"));
  mirror.Git({"config", "user.email", "someone@else.test"});
  const std::string config = path::Join(mirror.Path(), "config");
  dir_.Write("mended", ReplaceAll(Must(os::ReadFile(config)), "someone@else.test", "agent@example.test"));
  // A git that, while it reads the mirror's own configuration, finds there the identity that the set-up
  // would write, in place, and then leaves the file's bytes and modification time as they were.
  dir_.Write("bin/git",
             fmt::format(R"(#!/bin/sh
case " $* " in
*" config --local "*)
  cp -p '{0}' '{1}/was'
  cat '{1}/mended' > '{0}'
  '{2}' "$@"; read=$?
  cat '{1}/was' > '{0}'
  touch -r '{1}/was' '{0}'
  exit $read;;
esac
exec '{2}' "$@"
)",
                         config, dir_.Path(), test::SystemTool("git")),
             0755);
  Settle();
  {
    const test::ScopedEnv path("PATH", dir_.Path("bin") + ":" + os::Getenv("PATH"));
    StartTask(repo_, "AB-2");
  }
  ASSERT_EQ(mirror.Git({"config", "user.email"}), "someone@else.test");
  Settle();
  EXPECT_EQ(Readings(Traced("AB-3")), 1u);
  ExpectMended(mirror);
}

// A new worktree reads the mirror's configuration files, pinned or not, so the reading kept in the mirror
// serves the commands of its set-up, those that look at it next, side by side, and the reading taken ahead
// under the run's pin: none starts a reading of its own.
TEST_F(MirrorUnixTest, ANewWorktreeIsServedTheReadingKeptInItsMirror) {
  StartTask(repo_, "AB-1");
  const std::string trace = dir_.Path("trace");
  const test::ScopedEnv traced("GIT_TRACE", trace);
  const auto readings = [&] { return CountOf(Must(os::ReadFile(trace)), "git config -z --show-scope"); };
  // Past the time in which a change may leave a file's times as they were, so that the reading is kept.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ops_.RunAt(ctx_, ops_.MirrorPath("app"), {"worktree", "prune"}).OK());
  ASSERT_EQ(readings(), 1u);

  const GitRepo task = StartTask(repo_, "AB-2");
  Beside(
      [&] { EXPECT_TRUE(ops_.RunAt(ctx_, task.Path(), {"diff", "--name-only", "-z", "HEAD", "--"}).OK()); },
      [&] { EXPECT_TRUE(ops_.RunAt(ctx_, task.Path(), {"log", "-1", "--format=%H"}).OK()); },
      [&] { EXPECT_TRUE(ops_.RunAt(ctx_, task.Path(), {"ls-files", "--others", "-z"}).OK()); });
  const std::vector<std::string> checkouts{task.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  ops_.ReadConfigurationAhead(ctx_, task.Path());
  EXPECT_TRUE(ops_.RunAt(ctx_, task.Path(), {"status", "--porcelain"}).OK());
  EXPECT_EQ(readings(), 1u);
}

// The caller hears of the fetch for a new worktree before the worktree is added, and never for one in place.
TEST_F(MirrorUnixTest, CallerHearsOfTheFetchForANewWorktree) {
  std::vector<std::string> heard;
  const auto request = [&](const std::string& key, const std::string& flow) {
    CheckoutRequest asked{key, flow, "main"};
    asked.Fetching = [&heard, key] { heard.push_back(key + " fetching"); };
    asked.Added = [&heard, key](const Checkout&) { heard.push_back(key + " added"); };
    return asked;
  };
  Must(ops_.SetupTaskWorktree(ctx_, repo_, request("AB-1", "branch")));
  Must(ops_.SetupTaskWorktree(ctx_, repo_, request("AB-2", "untracked")));
  Must(ops_.SetupTaskWorktree(ctx_, repo_, request("AB-1", "branch")));
  EXPECT_THAT(heard, ::testing::ElementsAre("AB-1 fetching", "AB-1 added", "AB-2 fetching", "AB-2 added"));
}

TEST_F(MirrorUnixTest, UntrackedWorktreeIsDetachedUntilAnotherFlowReusesIt) {
  const Checkout made = Must(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "untracked", "main"}));
  EXPECT_EQ(made.Branch, "agent/ab-1");
  EXPECT_EQ(GitRepo(made.Path).CurrentBranch(), "");
  EXPECT_EQ(made.Start->Branch, "HEAD");
  GitRepo(made.Path).Write("draft.txt", "x");

  const Checkout found = Must(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main"}));
  EXPECT_FALSE(found.Start);
  const GitRepo reused(found.Path);
  EXPECT_EQ(reused.CurrentBranch(), "agent/ab-1");
  EXPECT_EQ(reused.Read("draft.txt"), "x");
}

TEST_F(MirrorUnixTest, ConcurrentSetupsShareOneWorktree) {
  ThreadGroup runs;
  for (int i = 0; i < 3; ++i) {
    runs.Spawn([&] {
      EXPECT_OK(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main"}));
      EXPECT_OK(ops_.EnsureReferenceWorktree(ctx_, repo_, "main"));
    });
  }
  runs.Join();
  EXPECT_EQ(CountOf(log_.Text(), "Cloning bare repo"), 1u);
  EXPECT_EQ(CountOf(log_.Text(), "Task worktree ready"), 1u);
}

TEST_F(MirrorUnixTest, RewrittenPackageLocksAreNoChanges) {
  origin_.PushCommit("main", {{"packages.lock.json", "1"}, {"-grün/packages.lock.json", "1"}});
  const GitRepo task = StartTask(repo_);
  task.Write("packages.lock.json", "2");
  task.Write("-grün/packages.lock.json", "2");
  EXPECT_TRUE(task.IsClean());
}

TEST_F(MirrorUnixTest, BrokenWorktreeIsDeleted) {
  StartTask(repo_).Write(".git", "garbage");
  ops_.RemoveTaskWorktree(ctx_, "app", "AB-1");
  EXPECT_FALSE(dir_.Exists("AB-1"));
  EXPECT_TRUE(log_.Contains("git worktree remove failed — deleting the directory"));
}

// A lock on a task's worktree can only be its run's, for the mirror is the worker's own: the worktree is
// removed with it, also one whose ".git" the run broke, and the task's next run checks out again in the same
// folder.
TEST_F(MirrorUnixTest, AWorktreeThatItsRunLockedIsRemovedAndCheckedOutAgain) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "its .git broken" : "locked");
    const GitRepo task = StartTask(repo_);
    const std::string work = task.Commit({{"a.txt", "a"}});
    task.Git({"worktree", "lock", "--reason", "keep", task.Path()});
    if (broken) task.Write(".git", "garbage");
    ops_.RemoveTaskWorktree(ctx_, "app", "AB-1");
    EXPECT_FALSE(dir_.Exists("AB-1"));

    const Checkout again = Must(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main", true}));
    EXPECT_EQ(again.Path, task.Path());
    EXPECT_EQ(GitRepo(again.Path).Rev(), work);
    ops_.RemoveTaskWorktree(ctx_, "app", "AB-1");
  }
}

TEST_F(MirrorUnixTest, RefreshMovesTheReferenceCheckout) {
  const Refreshed first = Must(ops_.RefreshRepo(ctx_, repo_, "main"));
  EXPECT_EQ(first.Message, "Repository cloned successfully");
  EXPECT_TRUE(first.Cloned);

  const GitRepo reference(ops_.WorktreePath("app"));
  reference.Git({"checkout", "main"});
  reference.Write("README.md", "scribble");
  const std::string newer = origin_.PushCommit("main", {{"b.txt", "b"}});
  EXPECT_OK(ops_.EnsureReferenceWorktree(ctx_, repo_, "main"));
  EXPECT_NE(reference.Rev(), newer);

  EXPECT_EQ(Must(ops_.RefreshRepo(ctx_, repo_, "main")).Message, "Repository fetched successfully");
  EXPECT_EQ(reference.Rev(), newer);
  EXPECT_TRUE(reference.IsClean());
}

TEST_F(MirrorUnixTest, UnreachableRemoteFailsARefreshButNotATask) {
  const HostedRepo gone{"app", dir_.Path("gone")};
  EXPECT_THAT(ops_.EnsureBareRepo(ctx_, gone), FailsWith(StartsWith("git clone --bare failed: ")));
  ASSERT_OK(ops_.EnsureBareRepo(ctx_, repo_));
  EXPECT_THAT(ops_.RefreshRepo(ctx_, gone, "main"), FailsWith(StartsWith("git fetch failed: ")));
  EXPECT_EQ(StartTask(gone).Rev(), origin_.Rev());
  EXPECT_TRUE(log_.Contains("git fetch warning"));
}

TEST_F(MirrorUnixTest, BrokenReferenceIsReportedAndLeftAlone) {
  const auto ensure = [&](std::string_view revision) {
    return ops_.EnsureReferenceWorktree(ctx_, repo_, revision);
  };
  EXPECT_THAT(ensure("nowhere"), FailsWith(StartsWith("prepare reference checkout: ")));
  Must(os::Remove(dir_.Write("app/x", "")));
  EXPECT_THAT(ensure("main"), FailsWith("reference checkout is incomplete or is not a Git worktree"));
  Must(os::Remove(dir_.Path("app")));
  dir_.Write("app", "");
  EXPECT_THAT(ensure("main"), FailsWith("reference checkout path is not a directory"));
}

TEST_F(MirrorUnixTest, PlainFolderNeverStandsForTheRepositoryAroundIt) {
  const GitRepo outer = GitRepo::Init(dir_.Path());
  outer.Commit({{"notes.txt", "old"}});
  outer.Write("notes.txt", "unsaved");
  dir_.Write("app/x", "");
  dir_.Write("AB-1/x", "");
  dir_.Mkdir(".bare/app");
  outer.Git({"remote", "add", "origin", "elsewhere"});
  outer.Git({"branch", "unpushed"});

  const auto refused = FailsWith(StartsWith("git worktree add failed: "));
  EXPECT_THAT(ops_.RefreshRepo(ctx_, repo_, "main"), refused);
  EXPECT_THAT(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-1", "branch", "main"}), refused);
  EXPECT_EQ(outer.Read("notes.txt"), "unsaved");
  EXPECT_EQ(outer.CurrentBranch(), "main");
  EXPECT_TRUE(outer.HasRef("unpushed"));
}

TEST_F(MirrorUnixTest, SameKeyInAnotherRepositoryNeitherUsesNorRemovesTheWorktree) {
  const GitRepo task = StartTask(repo_);
  task.Write("draft.txt", "x");
  const GitRepo other = GitRepo::CreateRemote();

  EXPECT_THAT(ops_.SetupTaskWorktree(ctx_, {"other", other.Path()}, {"AB-1", "branch", "main"}),
              FailsWith(HasSubstr("belongs to a task of another repository")));
  ops_.RemoveTaskWorktree(ctx_, "other", "AB-1");
  EXPECT_EQ(StartTask({"renamed", origin_.Path()}).Read("draft.txt"), "x");
}

TEST_F(MirrorUnixTest, OptionLikeValuesAreRefusedBeforeGitStarts) {
  const std::string task = StartTask(repo_).Path();
  const test::ScopedEnv trace("GIT_TRACE", dir_.Path("trace"));
  const std::string option = "--output=x";
  const auto refused = FailsWith(HasSubstr("must not begin with \"-\""));

  EXPECT_THAT(ops_.EnsureBareRepo(ctx_, {"app", "--upload-pack=x"}), refused);
  EXPECT_THAT(ops_.RefreshRepo(ctx_, repo_, option), refused);
  EXPECT_THAT(ops_.SetupTaskWorktree(ctx_, repo_, {"AB-2", "branch", option}), refused);
  EXPECT_THAT(ops_.EnsureReferenceWorktree(ctx_, repo_, option), refused);
  EXPECT_THAT(ops_.FindRevert(ctx_, repo_, option, "abc", {}), refused);
  EXPECT_THAT(ops_.MergeConflicts(ctx_, task, option, true), refused);
  EXPECT_FALSE(ops_.CommitToDefaultBranch(ctx_, task, "agent/ab-1", "--exec=x", "AB-1", "t"));
  EXPECT_EQ(ops_.MergeBase(ctx_, task, option), "");
  EXPECT_EQ(ops_.CommitMessages(ctx_, task, option), "");
  EXPECT_TRUE(ops_.FilesAt(ctx_, task, option, std::vector<std::string>{"README.md"}).empty());
  EXPECT_FALSE(dir_.Exists("trace"));
}

}  // namespace
}  // namespace qv::gitops
