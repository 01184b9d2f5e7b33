/*
 * Tests how a local checkout is given back after its run ended with the worker, on real git
 * repositories. The table-driven suite records a start, lets a case change the checkout, gives it
 * back and then compares the branch, the refs, the files and the task log. A second fixture covers
 * a linked worktree whose git folder was replaced, and a third runs a whole task that takes over
 * the start recorded by an ended run.
 */
#include "runner/coding/local_checkout.h"

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "runner/coding/testing.h"
#include "runner/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::runner::coding {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What a run that ended with its worker left in the operator's checkout, what the operator did since, and
// what the next start then makes of it.
struct EndedRun {
  std::string_view Name;
  std::string_view Flow;
  // Plays both the run's part and the operator's, after the start has been recorded.
  std::function<void(const test::GitRepo& checkout, const test::GitRepo& other)> Since;
  std::string_view Branch;  // The checkout's afterwards.
  bool MainMoved = false;   // "main" is not where the run found it afterwards.
  bool TaskBranchStays = false;
  // Needs to be only a part of the task log.
  std::string_view Said;
  // This and the next field are checked only when they are not empty.
  std::string_view InTree;     // A file that is in the working tree afterwards.
  std::string_view Committed;  // A file that the task branch holds afterwards.
};

// The suite takes its test names from this output, so a case's name may hold only letters, digits
// and underscores.
void PrintTo(const EndedRun& run, std::ostream* out) { *out << run.Name; }

class GiveBackUnixTest : public test::RunnerFixture, public ::testing::WithParamInterface<EndedRun> {
 protected:
  const test::GitRepo checkout_ = test::GitRepo::Create();
  // Stands in for a foreign repository that the worker's git could be led into; it must come out
  // of each case unchanged.
  const test::GitRepo other_ = test::GitRepo::Create({{"OTHER.md", "another repository\n"}});
};

TEST_P(GiveBackUnixTest, GivesBackWhatTheRunLeftAndLeavesWhatTheOperatorMoved) {
  const EndedRun& run = GetParam();
  // Taken before the case's changes, so Revision is where "main" stood when the run began. The
  // commit flow has no task branch, hence the empty name.
  const gitops::LocalStart start{.TaskKey = "AB-1",
                                 .Checkout = checkout_.Path(),
                                 .Folders = gitops::NoteGitFolders(ctx_, git_, checkout_.Path()),
                                 .Flow = std::string(run.Flow),
                                 .Branch = "main",
                                 .Revision = checkout_.Rev("main"),
                                 .TaskBranch = run.Flow == "commit" ? "" : "agent/ab-1",
                                 .WorkInProgress = "WIP: Greet"};
  ASSERT_TRUE(start.Folders.Known());
  run.Since(checkout_, other_);

  GiveBackEndedRunsCheckout(ctx_, git_, start, TaskLog::PerWrite(log_.Logger(), "AB-1"));
  const std::string said = TaskLogOf("AB-1");
  EXPECT_THAT(said, HasSubstr(run.Said));
  EXPECT_EQ(checkout_.CurrentBranch(), run.Branch) << said;
  // Comparing the two booleans checks both directions: "main" has to move where a case says so,
  // and to stay where it does not.
  EXPECT_EQ(checkout_.Rev("main") != start.Revision, run.MainMoved) << said;
  EXPECT_EQ(checkout_.HasRef("agent/ab-1"), run.TaskBranchStays) << said;
  // The one commit is the one the repository was created with. Because of --all, a commit on its
  // agent/ab-1 branch would be counted too.
  EXPECT_THAT(other_.Subjects("--all"), ::testing::SizeIs(1)) << "the other repository was written";
  if (!run.InTree.empty()) {
    EXPECT_TRUE(os::Exists(checkout_.Path(run.InTree))) << said;
  }
  if (!run.Committed.empty()) {
    EXPECT_EQ(checkout_.Show("agent/ab-1", run.Committed), "half\n") << said;
  }
}

// Takes the second repository only to fit the type of Since. Used alone it is a run that made its
// branch and nothing else, so the branch has no commit beyond the start and is dropped.
void OnTaskBranch(const test::GitRepo& checkout, const test::GitRepo& /*other*/) {
  checkout.Git({"checkout", "-q", "-b", "agent/ab-1"});
}

INSTANTIATE_TEST_SUITE_P(
    Each, GiveBackUnixTest,
    ::testing::Values(
        EndedRun{"commits_come_off_and_their_changes_stay", "commit",
                 [](const test::GitRepo& checkout, const test::GitRepo&) {
                   // The soft reset leaves the working tree alone, so the operator's file must
                   // still be there. The single commit below gives the "1" in the expected
                   // message.
                   checkout.Write("notes.txt", "the operator's own\n");
                   checkout.Commit({{"half.txt", "half\n"}});
                 },
                 "main", false, false, "undid its 1 commit(s) on main back to", "notes.txt"},
        EndedRun{"commits_on_a_branch_that_the_operator_rewrote_stay", "commit",
                 [](const test::GitRepo& checkout, const test::GitRepo&) {
                   // Amending replaces the commit that the start recorded, so it is no longer an
                   // ancestor of HEAD. The commits stay, and "main" differs from the recorded
                   // revision.
                   checkout.Git({"commit", "-q", "--amend", "-m", "the operator's"});
                 },
                 "main", true, false, "main no longer descends from the starting commit"},
        EndedRun{"a_checkout_that_the_operator_moved_stays", "commit",
                 [](const test::GitRepo& checkout, const test::GitRepo&) {
                   // The branch is made before the commit, so "main" stays at its start while
                   // half.txt belongs to "other" and remains in the tree.
                   checkout.Git({"checkout", "-q", "-b", "other"});
                   checkout.Commit({{"half.txt", "half\n"}});
                 },
                 "other", false, false, "the checkout is on other now: it is left as it is", "half.txt"},
        EndedRun{"unfinished_work_is_kept_on_the_task_branch", "branch",
                 [](const test::GitRepo& checkout, const test::GitRepo& other) {
                   // The file is left uncommitted: the WIP commit is what puts it on the task
                   // branch, and that commit is why the branch is kept.
                   OnTaskBranch(checkout, other);
                   checkout.Write("half.txt", "half\n");
                 },
                 "main", false, true, "as a WIP commit", "", "half.txt"},
        EndedRun{"a_task_branch_without_work_goes", "branch", OnTaskBranch, "main", false, false,
                 "the checkout is back on main, where the run began"},
        EndedRun{"a_branch_that_the_operator_checked_out_stays", "branch",
                 [](const test::GitRepo& checkout, const test::GitRepo& other) {
                   // The task branch stays although it is without work, because the function
                   // returns before it gets to dropping unused branches.
                   OnTaskBranch(checkout, other);
                   checkout.Git({"checkout", "-q", "-b", "other"});
                 },
                 "other", false, true, "the checkout is on other now, which the run did not put there"},
        EndedRun{"a_checkout_with_another_repository_stays", "branch",
                 [](const test::GitRepo& checkout, const test::GitRepo& other) {
                   OnTaskBranch(checkout, other);
                   // The arguments are swapped to put the other repository on a branch of the same
                   // name. The checkout then seems to be on the task's branch, so the branch
                   // comparison alone would let the worker commit there, and only the check of the
                   // git folders stops it.
                   OnTaskBranch(other, checkout);
                   // The real git folder is moved aside and a file takes its place, which git
                   // follows to the folder named after "gitdir:". From then on the test's own look
                   // at "main" reads the other repository as well, hence MainMoved.
                   test::Must(os::Rename(checkout.Path(".git"), checkout.Path("aside.git")));
                   test::Must(os::WriteFile(checkout.Path(".git"), "gitdir: " + other.Path(".git") + "\n"));
                 },
                 // What the checkout shows now is the other repository's, with changes that are none of its.
                 "agent/ab-1", true, true,
                 "has another git folder than when the run began: it is left as it is"}),
    ::testing::PrintToStringParamName());

// The operator's checkout is a worktree of another, and the run's agent points its ".git" at a git folder of
// its own that shares the repository: its HEAD and index are none of the checkout's, and the worker's git
// neither commits through it nor takes what it shows for the checkout's branch.
class GiveBackFoldersUnixTest : public test::RunnerFixture {};

TEST_F(GiveBackFoldersUnixTest, GoesThroughNoGitFolderThatTheRunPutInPlace) {
  const test::GitRepo repo = test::GitRepo::Create();
  const test::TempDir dir;
  // Only names the path; the worktree command below creates the folder.
  const test::GitRepo checkout(dir.Path("checkout"));
  repo.Git({"worktree", "add", "-q", "-b", "work", checkout.Path()});
  const gitops::LocalStart start{.TaskKey = "AB-1",
                                 .Checkout = checkout.Path(),
                                 .Folders = gitops::NoteGitFolders(ctx_, git_, checkout.Path()),
                                 .Flow = "branch",
                                 .Branch = "work",
                                 .Revision = checkout.Rev(),
                                 .TaskBranch = "agent/ab-1",
                                 .WorkInProgress = "WIP: Greet"};
  ASSERT_TRUE(start.Folders.Known());
  // In a linked worktree the two differ. The replacement below keeps the common folder and changes
  // only the worktree's own, so this makes sure that the test covers that difference.
  ASSERT_NE(start.Folders.GitDir, start.Folders.CommonDir);
  checkout.Git({"checkout", "-q", "-b", "agent/ab-1"});
  // Uncommitted work gives the worker something to commit; without it the check of the branch's
  // revision could not fail.
  checkout.Write("half.txt", "half\n");
  const std::string own = dir.Path("own");
  test::Must(os::MkdirAll(own));
  // HEAD names the task's branch and commondir leads to the shared repository, so git accepts the
  // folder and reports the expected branch.
  test::Must(os::WriteFile(path::Join(own, "HEAD"), "ref: refs/heads/agent/ab-1\n"));
  test::Must(os::WriteFile(path::Join(own, "commondir"), repo.Path(".git") + "\n"));
  test::Must(os::WriteFile(checkout.Path(".git"), "gitdir: " + own + "\n"));

  EXPECT_TRUE(GiveBackEndedRunsCheckout(ctx_, git_, start, TaskLog::PerWrite(log_.Logger(), "AB-1")));
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("has another git folder than when the run began"));
  // The refs are shared, so a commit made through the replaced folder would have moved this
  // branch.
  EXPECT_EQ(repo.Rev("agent/ab-1"), start.Revision) << "a commit went through the run's git folder";
  // Staging or committing would leave further files here, such as an index.
  std::vector<std::string> written;
  for (const os::DirEntry& entry : test::Must(os::ReadDir(own))) written.push_back(entry.Name);
  EXPECT_THAT(written, ::testing::UnorderedElementsAre("HEAD", "commondir"))
      << "the run's git folder was written";
}

class LocalStartUnixTest : public CodingFixture {
 protected:
  // The members are initialized before this body runs, and records_ is declared after dir_ because
  // its value comes from it.
  LocalStartUnixTest() { git_.RunRecordDir = records_; }

  test::TempDir dir_;
  const std::string records_ = dir_.Path("git-runs");
};

// Where the start could not give the checkout back, the task's next run begins where the ended run did: it
// gives the checkout back to that branch, and merges into it.
TEST_F(LocalStartUnixTest, ARunTakesTheStartOfTheTasksRunThatEndedWithItsWorker) {
  const test::GitRepo checkout = UseLocalRepo();
  const std::string start = checkout.Rev();
  // The state that the ended run left: the checkout on the task's branch, one commit ahead of
  // "main".
  checkout.Git({"checkout", "-q", "-b", std::string(kBranch)});
  checkout.Commit({{"half.txt", "half\n"}}, "half");
  {
    // The scope destroys this object before the new run starts, so the run has to find the record
    // by what was kept in the folder.
    const gitops::LocalStartRecord ended =
        test::Must(gitops::LocalStartRecord::Keep(records_, {.TaskKey = "AB-1",
                                                             .Checkout = checkout.Path(),
                                                             .Flow = "branch",
                                                             .Branch = "main",
                                                             .Revision = start,
                                                             .TaskBranch = std::string(kBranch)}));
  }
  agent_.Always(Greets());
  ASSERT_TRUE(Run()) << Log();
  // Had the run taken the checkout as it found it, its start would have been the task's branch and
  // not "main".
  EXPECT_EQ(checkout.CurrentBranch(), "main");
  EXPECT_EQ(checkout.Rev("main"), start);
  // The new run adds one commit on top of "half", so "~1" names the commit on which the checkout
  // was left. Both hashes are cut to 12 characters, as in the message.
  EXPECT_THAT(Log(),
              HasSubstr(fmt::format("left the checkout on {} at {}; this run takes where that one began, "
                                    "main at {}, as its start",
                                    kBranch, checkout.Rev(std::string(kBranch) + "~1").substr(0, 12),
                                    start.substr(0, 12))));
  EXPECT_THAT(test::Must(os::ReadDir(records_)), IsEmpty()) << "the run's own record went with it";
}

}  // namespace
}  // namespace qv::runner::coding
