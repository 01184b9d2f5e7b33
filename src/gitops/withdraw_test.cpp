#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSecret = "withdrawn-secret-5d2e";

// Everything that a ref, a reflog entry or the index of the repository still reaches.
std::string Reachable(const GitRepo& repo) {
  return repo.Git({"log", "--all", "--reflog", "-p", "--format=%H%n%B"}) + repo.Git({"ls-files", "-s"});
}

// The files of a git folder that hold `text` as it stands, or a commit that `ORIG_HEAD` still names.
std::vector<std::string> KeptInGitFolder(const GitRepo& repo, std::string_view text,
                                         const std::vector<std::string>& gone) {
  std::vector<std::string> kept;
  const std::string folder = repo.Git({"rev-parse", "--path-format=absolute", "--git-common-dir"});
  EXPECT_OK(os::Walk(folder, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.IsRegular() && test::Must(os::ReadFile(entry.Path)).contains(text))
      kept.push_back(entry.Relative);
    return os::WalkStep::kContinue;
  }));
  const std::string orig = repo.TryGit({"rev-parse", "-q", "--verify", "ORIG_HEAD"}).Stdout;
  for (const std::string& commit : gone) {
    if (Trim(orig) == commit) kept.push_back("ORIG_HEAD " + commit);
  }
  return kept;
}

// Every object in the store, with its content: what a local clone, a backup or `git show` could still find.
std::string EveryObject(const GitRepo& repo) {
  return repo.Git({"cat-file", "--batch-all-objects", "--batch"});
}

// A blob that nothing reaches, as `git add` of a file changed again before its commit leaves one.
std::string Dangling(const GitRepo& repo, std::string_view content) {
  repo.Write("dangling.tmp", content);
  const std::string id = repo.Git({"hash-object", "-w", "dangling.tmp"});
  EXPECT_OK(os::Remove(repo.Path("dangling.tmp")));
  return id;
}

bool Holds(const GitRepo& repo, const std::string& id) {
  return repo.TryGit({"cat-file", "-e", id}).ExitCode == 0;
}

class WithdrawUnixTest : public OpsFixture {
 protected:
  std::optional<ObjectStore> Note(const GitRepo& repo) {
    return test::Must(ops_.NoteObjects(ctx_, repo.Path()));
  }

  const GitRepo origin_ = GitRepo::CreateRemote();
  const HostedRepo repo_{"app", origin_.Path()};
};

TEST_F(WithdrawUnixTest, TakesATaskWorktreesCommitsOutOfItAndItsMirrorAndKeepsTheirChanges) {
  const GitRepo task = StartTask(repo_);
  task.Commit({{"kept.txt", "earlier work\n"}}, "earlier attempt");
  const std::string start = task.Git({"rev-parse", "HEAD"});
  const std::string operators = Dangling(task, "the operator's own, unreached\n");
  const std::optional<ObjectStore> before = Note(task);
  // The run's: a commit amended away, and the two commits on the branch. Another task's worktree shares the
  // store, and has written an object that nothing reaches yet.
  task.Commit({{"a.txt", "draft " + std::string(kSecret) + "\n"}}, "draft");
  const std::string others = Dangling(StartTask(repo_, "AB-9"), "another task's, not yet reached\n");
  task.Write("a.txt", std::string(kSecret) + "\n");
  task.Git({"commit", "-q", "-a", "--amend", "-m", "uses " + std::string(kSecret)});
  const std::string first = task.Git({"rev-parse", "HEAD"});
  task.Write("b.txt", "more\n");
  ASSERT_TRUE(ops_.EnsureCommitted(ctx_, task.Path(), "AB-1", "Fix it"));
  const std::string second = task.Git({"rev-parse", "HEAD"});

  const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, task.Path(), start, before));
  EXPECT_THAT(withdrawn.Commits, ElementsAre(second, first));
  EXPECT_EQ(withdrawn.Kept, "");
  EXPECT_EQ(task.Git({"rev-parse", "HEAD"}), start);
  EXPECT_EQ(task.Git({"rev-parse", "refs/heads/agent/ab-1"}), start);
  EXPECT_EQ(task.Git({"symbolic-ref", "--short", "HEAD"}), "agent/ab-1");
  EXPECT_EQ(test::Must(os::ReadFile(task.Path("a.txt"))), std::string(kSecret) + "\n");
  EXPECT_EQ(test::Must(os::ReadFile(task.Path("b.txt"))), "more\n");
  EXPECT_THAT(task.Git({"status", "--porcelain"}), HasSubstr("?? a.txt"));

  const GitRepo mirror(ops_.CommonDir(ctx_, task.Path()));
  for (const GitRepo* repo : {&task, &mirror}) {
    EXPECT_THAT(Reachable(*repo), Not(HasSubstr(kSecret))) << repo->Path();
    EXPECT_THAT(Reachable(*repo), HasSubstr("earlier attempt")) << repo->Path();
  }
  EXPECT_THAT(KeptInGitFolder(task, kSecret, {second, first}), IsEmpty());
  EXPECT_THAT(EveryObject(mirror), Not(HasSubstr(kSecret)));
  EXPECT_FALSE(Holds(task, first));
  EXPECT_TRUE(Holds(task, operators));
  EXPECT_TRUE(Holds(task, others));
  EXPECT_EQ(mirror.TryGit({"fsck", "--no-dangling"}).ExitCode, 0);
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, task.Path(), start, before),
              test::IsOkAnd(testing::Field(&Withdrawal::Commits, IsEmpty())));
}

TEST_F(WithdrawUnixTest, TakesALocalBranchsCommitsOutOfItsReflogs) {
  const GitRepo local = GitRepo::Create({{"README.md", "# App\n"}});
  local.Git({"checkout", "-q", "-b", "agent/AB-2"});
  const std::string start = local.Git({"rev-parse", "HEAD"});
  const std::string operators = Dangling(local, "the operator's own, unreached\n");
  const std::optional<ObjectStore> before = Note(local);
  // A blob staged and then changed before the commit, which a store that no other task writes to loses too.
  local.Write("a.txt", "staged " + std::string(kSecret) + "\n");
  local.Git({"add", "a.txt"});
  local.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "release");
  local.Commit({{"b.txt", "b\n"}}, "with " + std::string(kSecret));

  const std::vector<std::string> made = SplitTrimmed(local.Git({"rev-list", "HEAD", "^" + start}), "\n");
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, local.Path(), start, before),
              test::IsOkAnd(testing::Field(&Withdrawal::Commits, testing::SizeIs(2))));
  EXPECT_THAT(Reachable(local), Not(HasSubstr(kSecret)));
  EXPECT_THAT(EveryObject(local), Not(HasSubstr(kSecret)));
  EXPECT_TRUE(Holds(local, operators));
  EXPECT_THAT(KeptInGitFolder(local, kSecret, made), IsEmpty());
  EXPECT_THAT(local.Git({"status", "--porcelain"}), HasSubstr("?? a.txt"));
  // What the reflog keeps of the branch starts where the withdrawn commits began.
  for (const std::string& entry :
       SplitTrimmed(local.Git({"log", "-g", "--format=%H", "agent/AB-2", "--"}), "\n")) {
    EXPECT_EQ(entry, start);
  }
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, local.Path(), "--all", before),
              test::FailsWith(HasSubstr("start revision")));
}

// An upkeep of git that packs the store while the run works: a pack made in between is written again without
// what the run left, and one that packs the old ones anew leaves everything in place, for what the run wrote
// can then no longer be told from the operator's own.
TEST_F(WithdrawUnixTest, APackMadeDuringTheRunLosesWhatItWroteAndARepackedStoreIsLeftAlone) {
  for (const bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "packed anew" : "a pack more");
    const GitRepo local = GitRepo::Create({{"README.md", "# App\n"}});
    local.Commit({{"old.txt", "old\n"}}, "old");
    local.Git({"repack", "-q", "-d"});
    const std::string start = local.Git({"rev-parse", "HEAD"});
    const std::string operators = Dangling(local, "the operator's own, unreached\n");
    const std::optional<ObjectStore> before = Note(local);
    const std::string refused = local.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses it");
    local.Commit({{"b.txt", "b\n"}}, "more");
    local.Git(anew ? proc::Argv{"repack", "-q", "-a", "-d"} : proc::Argv{"repack", "-q", "-d"});

    const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, local.Path(), start, before));
    EXPECT_THAT(withdrawn.Commits, testing::SizeIs(2));
    EXPECT_TRUE(Holds(local, operators));
    EXPECT_EQ(local.TryGit({"fsck", "--no-dangling"}).ExitCode, 0);
    EXPECT_EQ(local.Show("HEAD", "old.txt"), "old\n");
    if (anew) {
      EXPECT_THAT(withdrawn.Kept, HasSubstr("git packed the repository anew"));
      EXPECT_TRUE(Holds(local, refused));
    } else {
      EXPECT_EQ(withdrawn.Kept, "");
      EXPECT_THAT(EveryObject(local), Not(HasSubstr(kSecret)));
      EXPECT_FALSE(Holds(local, refused));
    }
  }
}

// The refs that the agent makes at a refused commit keep it, and what it holds, in the store for ever: each
// goes, and the operator's branch that it moved there is put back. The operator's other refs, and those of
// another task that shares the mirror, stay as they are.
TEST_F(WithdrawUnixTest, RefsThatTheRunMadeAtTheRefusedCommitsGoAndTheOperatorsStay) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    const GitRepo repo = local ? GitRepo::Create({{"README.md", "# App\n"}}) : StartTask(repo_);
    if (local) repo.Git({"checkout", "-q", "-b", "agent/AB-2"});
    const std::string start = repo.Rev();
    repo.Git({"tag", "-a", "-m", "the operator's", "ops-tag", start});
    repo.Git({"update-ref", "refs/keep/ops", start});
    const std::string operators_tag = repo.Rev("refs/tags/ops-tag");
    const std::optional<ObjectStore> before = Note(repo);
    // Another task of the mirror starts meanwhile; its fetch would prune a branch made before it.
    std::optional<GitRepo> other;
    if (!local) other = StartTask(repo_, "AB-9");

    const std::string refused = repo.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses it");
    const std::string blob = repo.Rev(refused + ":a.txt");
    repo.Git({"branch", "keep-it", refused});
    repo.Git({"tag", "v1", refused});
    repo.Git({"tag", "-a", "-m", "tagged " + std::string(kSecret), "v2", refused});
    repo.Git({"update-ref", "refs/keep/x", refused});
    repo.Git({"update-ref", "refs/keep/blob", blob});
    repo.Git({"update-ref", "refs/notes/commits", refused});
    repo.Git({"branch", "-f", "main", refused});
    // A replacement that shows the operator's own git a clean file in the refused one's place.
    repo.Write("clean.txt", "clean\n");
    repo.Git({"replace", blob, repo.Git({"hash-object", "-w", repo.Path("clean.txt")})});
    ASSERT_OK(os::Remove(repo.Path("clean.txt")));
    if (other) other->Commit({{"b.txt", "another task's\n"}}, "another task");

    const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, repo.Path(), start, before));
    EXPECT_THAT(withdrawn.Commits, ElementsAre(refused));
    EXPECT_THAT(withdrawn.RefsRemoved,
                ElementsAre("refs/heads/keep-it", "refs/keep/blob", "refs/keep/x", "refs/notes/commits",
                            "refs/replace/" + blob, "refs/tags/v1", "refs/tags/v2"));
    EXPECT_THAT(withdrawn.RefsPutBack, ElementsAre("refs/heads/main"));
    EXPECT_THAT(withdrawn.RefsLeft, IsEmpty());
    EXPECT_EQ(withdrawn.Kept, "");
    const GitRepo store = local ? repo : GitRepo(ops_.CommonDir(ctx_, repo.Path()));
    for (const GitRepo* seen : {&repo, &store}) {
      EXPECT_THAT(seen->Git({"for-each-ref", "--format=%(refname)", "refs/keep", "refs/notes", "refs/tags",
                             "refs/replace"}),
                  Not(AnyOf(HasSubstr("refs/keep/x"), HasSubstr("refs/keep/blob"), HasSubstr("notes"),
                            HasSubstr("refs/replace"), HasSubstr("v1"), HasSubstr("v2"))))
          << seen->Path();
      EXPECT_THAT(Reachable(*seen), Not(HasSubstr(kSecret))) << seen->Path();
    }
    EXPECT_THAT(EveryObject(store), Not(HasSubstr(kSecret)));
    EXPECT_FALSE(Holds(repo, refused));
    EXPECT_FALSE(Holds(repo, blob));
    EXPECT_EQ(repo.TryGit({"rev-parse", "-q", "--verify", "refs/heads/keep-it"}).ExitCode, 1);
    EXPECT_EQ(repo.Rev("refs/heads/main"), start);
    EXPECT_EQ(repo.Rev("refs/tags/ops-tag"), operators_tag);
    EXPECT_EQ(repo.Rev("refs/keep/ops"), start);
    if (other) EXPECT_EQ(other->Git({"log", "-1", "--format=%s", "agent/ab-9"}), "another task");
    EXPECT_EQ(store.TryGit({"fsck", "--no-dangling"}).ExitCode, 0);
  }
}

// What the agent writes into the private refs of another worktree of the repository, or into the reflog of a
// ref that was there before and that it put back where it stood, keeps a refused commit as surely as a branch
// does: a local checkout's own linked worktree, and another task's worktree of the mirror, are such places.
TEST_F(WithdrawUnixTest, RefsAndReflogEntriesWrittenForAnotherWorktreeGoToo) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    const GitRepo repo = local ? GitRepo::Create({{"README.md", "# App\n"}}) : StartTask(repo_);
    if (local) repo.Git({"checkout", "-q", "-b", "agent/AB-2"});
    const std::string start = repo.Rev();
    // The other worktree: one that the operator keeps of the checkout, or another task of the mirror.
    std::optional<GitRepo> other;
    if (local) {
      const std::string beside = dir_.Path("beside");
      repo.Git({"worktree", "add", "-q", "-b", "operators", beside});
      other.emplace(beside);
    } else {
      other.emplace(StartTask(repo_, "AB-9"));
    }
    const std::string other_id = path::Base(other->Git({"rev-parse", "--path-format=absolute", "--git-dir"}));
    other->Git({"update-ref", "--create-reflog", "refs/bisect/good-ops", start});
    repo.Git({"update-ref", "--create-reflog", "refs/keep/ops", start});
    const std::optional<ObjectStore> before = Note(repo);

    const std::string refused = repo.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses it");
    const std::string in_main = local ? "refs/bisect/bad" : "main-worktree/refs/bisect/bad";
    const std::vector<std::string> planted = {in_main, "worktrees/" + other_id + "/refs/bisect/bad",
                                              "worktrees/" + other_id + "/refs/rewritten/x",
                                              "refs/worktree/mine"};
    for (const std::string& name : planted) repo.Git({"update-ref", name, refused});
    // The operator's ref moved there and back: its tip is as it was, its reflog is not.
    repo.Git({"update-ref", "refs/keep/ops", refused});
    repo.Git({"update-ref", "refs/keep/ops", start});
    repo.Git({"update-ref", "worktrees/" + other_id + "/refs/bisect/good-ops", refused});
    repo.Git({"update-ref", "worktrees/" + other_id + "/refs/bisect/good-ops", start});
    // The other worktree's HEAD, taken off its branch.
    const std::string others_branch = other->CurrentBranch();
    repo.Git({"update-ref", "--no-deref", "worktrees/" + other_id + "/HEAD", refused});

    const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, repo.Path(), start, before));
    EXPECT_THAT(withdrawn.Commits, ElementsAre(refused));
    EXPECT_THAT(withdrawn.RefsRemoved, testing::UnorderedElementsAreArray(planted));
    EXPECT_THAT(withdrawn.RefsPutBack, ElementsAre("worktrees/" + other_id + "/HEAD"));
    EXPECT_THAT(withdrawn.ReflogsTrimmed,
                ElementsAre("refs/keep/ops", "worktrees/" + other_id + "/refs/bisect/good-ops"));
    EXPECT_THAT(withdrawn.RefsLeft, IsEmpty());
    EXPECT_EQ(withdrawn.Kept, "");
    EXPECT_FALSE(Holds(repo, refused));
    const GitRepo store = local ? repo : GitRepo(ops_.CommonDir(ctx_, repo.Path()));
    EXPECT_THAT(EveryObject(store), Not(HasSubstr(kSecret)));
    EXPECT_EQ(repo.Rev("refs/keep/ops"), start);
    EXPECT_EQ(other->Rev("refs/bisect/good-ops"), start);
    EXPECT_EQ(other->CurrentBranch(), others_branch);
    EXPECT_EQ(store.TryGit({"fsck", "--no-dangling"}).ExitCode, 0);
  }
}

// The agent may make a folder on the way to another worktree's reflog a link: taking out its ref's reflog
// then removes nothing through the link, such as a file of the same name outside the repository.
TEST_F(WithdrawUnixTest, ALinkOnTheWayToAnotherWorktreesReflogIsNotFollowed) {
  const GitRepo repo = StartTask(repo_);
  const std::string start = repo.Rev();
  const std::optional<ObjectStore> before = Note(repo);
  const std::string refused = repo.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses it");
  const std::string common = ops_.CommonDir(ctx_, repo.Path());
  const std::string outside = dir_.Path("outside");
  ASSERT_TRUE(os::MkdirAll(outside));
  ASSERT_TRUE(os::WriteFile(path::Join(outside, "victim"), "the operator's\n"));
  ASSERT_TRUE(os::MkdirAll(path::Join(common, "refs/bisect")));
  ASSERT_TRUE(os::MkdirAll(path::Join(common, "logs/refs")));
  ASSERT_TRUE(os::Symlink(outside, path::Join(common, "logs/refs/bisect")));
  ASSERT_TRUE(os::WriteFile(path::Join(common, "refs/bisect/victim"), refused + "\n"));

  const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, repo.Path(), start, before));
  EXPECT_THAT(withdrawn.RefsRemoved, ElementsAre("main-worktree/refs/bisect/victim"));
  EXPECT_FALSE(Holds(repo, refused));
  EXPECT_EQ(test::Must(os::ReadFile(path::Join(outside, "victim"))), "the operator's\n");
  EXPECT_FALSE(os::Lstat(path::Join(common, "logs/refs/bisect")));
}

// A ref that git will not change, as one whose lock a git that crashed left behind, is named with git's
// reason, and what it reaches is said to stay.
TEST_F(WithdrawUnixTest, ARefThatGitWillNotRemoveIsNamed) {
  const GitRepo local = GitRepo::Create({{"README.md", "# App\n"}});
  local.Git({"checkout", "-q", "-b", "agent/AB-2"});
  const std::string start = local.Rev();
  const std::optional<ObjectStore> before = Note(local);
  const std::string refused = local.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses it");
  local.Git({"update-ref", "refs/keep/x", refused});
  local.Write(".git/refs/keep/x.lock", "");

  const Withdrawal withdrawn = test::Must(ops_.WithdrawCommits(ctx_, local.Path(), start, before));
  EXPECT_THAT(withdrawn.RefsRemoved, IsEmpty());
  EXPECT_THAT(withdrawn.RefsLeft,
              ElementsAre(AllOf(testing::StartsWith("refs/keep/x: "), HasSubstr("lock"))));
  EXPECT_EQ(withdrawn.Kept, "1 of them are still in the object store");
  EXPECT_TRUE(Holds(local, refused));
}

}  // namespace
}  // namespace qv::gitops
