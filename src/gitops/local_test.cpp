/*
 * Runs the operations on an operator's own checkout against real git repositories: setting up each
 * git flow, going back to the first branch, pulling, and delivering the result. Prepare and Ship
 * stand for the start and the end of a run and share the branch agent/ab-1, while the tests play
 * the operator in between by editing, committing or switching branches. Failures are matched by
 * their message, so a change of wording shows up here.
 */
#include "gitops/ops_testing.h"

namespace qv::gitops {
namespace {

using test::FailsWith;
using test::GitRepo;
using test::Must;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LocalUnixTest : public OpsFixture {
 protected:
  Result<Checkout> Prepare(std::string flow, bool resume = false) {
    return ops_.SetupLocalRepo(ctx_, local_.Path(),
                               {.WorktreeKey = "AB-1", .GitFlow = flow, .Resume = resume});
  }
  // Names the branch that Prepare reports for the key AB-1, so a test calls Prepare("branch")
  // before it.
  LocalDelivery Ship() {
    return ops_.PushLocalBranchAndPR(
        ctx_, {.WorktreePath = local_.Path(), .BranchName = "agent/ab-1", .DefaultBranch = "main"});
  }

  GitRepo local_ = GitRepo::Create();
};

TEST_F(LocalUnixTest, FolderMustBeACheckout) {
  EXPECT_THAT(ops_.SetupLocalRepo(ctx_, dir_.Path("gone"), {}),
              FailsWith("Local Root Folder does not exist: " + dir_.Path("gone")));
  EXPECT_THAT(
      ops_.PullLocalRepo(ctx_, dir_.Path()),
      FailsWith(StartsWith("Local Root Folder is not a git repository: " + dir_.Path() + " (fatal: ")));
}

// Takes one checkout with an edit and a new file through the flows in turn. The order matters,
// since each call finds the branch that the one before it left.
TEST_F(LocalUnixTest, UncommittedWorkSurvivesEveryFlow) {
  local_.Write("README.md", "edited");
  local_.Write("draft.txt", "draft");

  EXPECT_THAT(Prepare("branch"), FailsWith(HasSubstr("has uncommitted changes. Commit or stash them first")));
  EXPECT_EQ(Must(Prepare("untracked")).Branch, "main");
  EXPECT_EQ(Must(Prepare("commit")).Branch, "main");
  EXPECT_EQ(Must(Prepare("patch")).Branch, "agent/ab-1");
  EXPECT_EQ(CountOf(log_.Text(), "entries=2"), 2u);
  // The call that was refused on main passes now: the patch flow has moved on to agent/ab-1, and
  // the changes lie on the task's own branch.
  EXPECT_OK(Prepare("branch"));
  ops_.RestoreLocalBranch(ctx_, local_.Path(), "main");
  // With uncommitted work in the checkout, the restore leaves it on the task's branch.
  EXPECT_EQ(local_.CurrentBranch(), "agent/ab-1");

  local_.Git({"checkout", "main"});
  // Git carried the edits along to main. Resuming accepts the changes that a fresh start of this
  // flow was refused for, and carries them back.
  EXPECT_OK(Prepare("branch", true));
  EXPECT_EQ(local_.CurrentBranch(), "agent/ab-1");
  EXPECT_EQ(local_.Read("README.md"), "edited");
  EXPECT_EQ(local_.Read("draft.txt"), "draft");
}

// README.md differs in two places: "agent" is committed on agent/ab-1, and "operator" lies
// uncommitted on main. Git refuses a checkout that would overwrite the second, and the refusal has
// to reach the caller.
TEST_F(LocalUnixTest, ResumingNeverOverwritesAnEdit) {
  ASSERT_OK(Prepare("branch"));
  local_.Commit({{"README.md", "agent"}});
  ops_.RestoreLocalBranch(ctx_, local_.Path(), "main");
  local_.Write("README.md", "operator");

  EXPECT_THAT(Prepare("branch", true), FailsWith(StartsWith("git checkout agent/ab-1 failed in ")));
  EXPECT_EQ(local_.Read("README.md"), "operator");
}

TEST_F(LocalUnixTest, DetachedHeadServesOnlyFlowsThatNeedNoBranch) {
  local_.Git({"checkout", "--detach"});
  // With no branch to name, the result carries the literal HEAD.
  EXPECT_EQ(Must(Prepare("untracked")).Branch, "HEAD");
  EXPECT_THAT(Prepare("commit"), FailsWith(HasSubstr("is on a detached HEAD. Check out a branch first")));
  EXPECT_THAT(ops_.PullLocalRepo(ctx_, local_.Path()),
              FailsWith("Local repository is on a detached HEAD — nothing to pull"));
}

TEST_F(LocalUnixTest, PullOnlyFastForwards) {
  const GitRepo origin = local_.AddRemote();
  EXPECT_EQ(Must(ops_.PullLocalRepo(ctx_, local_.Path())).Message, "main is already up to date");
  origin.PushCommit("main", {{"a.txt", "a"}});
  EXPECT_EQ(Must(ops_.PullLocalRepo(ctx_, local_.Path())).Message, "Pulled main");
  // Origin gains b.txt while the checkout gains c.txt, so neither history contains the other and
  // no fast-forward is possible.
  origin.PushCommit("main", {{"b.txt", "b"}});
  local_.Commit({{"c.txt", "c"}});
  EXPECT_THAT(ops_.PullLocalRepo(ctx_, local_.Path()), FailsWith(StartsWith("git pull failed: ")));
}

// Changes one condition at a time: no remote, no token, a token for another host, a matching host,
// then refusals by the host.
TEST_F(LocalUnixTest, GlobalTokenGoesOnlyToItsOwnHost) {
  test::GitHost host;
  ASSERT_OK(Prepare("branch"));
  EXPECT_EQ(Ship().Note, "no 'origin' remote — the branch stays in the local repository");

  local_.Git({"remote", "add", "origin", host.CloneURL()});
  ops_.GiteaURL = host.Server().URL();
  EXPECT_EQ(Ship().Note, "branch pushed to origin; pull request not created: no gitea token is configured");

  ops_.GiteaToken = test::GitHost::kToken;
  ops_.GiteaURL = "https://git.example";
  EXPECT_THAT(Ship().Note, EndsWith("configured for a different host than " + HostOf(host.CloneURL())));
  // Counts from the start of the test, so neither the missing token nor the foreign host led to a
  // call of the API.
  EXPECT_EQ(host.Server().Count("/api/"), 0u);

  ops_.GiteaURL = host.Server().URL();
  const LocalDelivery opened = Ship();
  EXPECT_EQ(opened.PRURL, host.PullRequests().at(0).URL);
  EXPECT_EQ(opened.Note, "");
  host.RefusePullRequests(500);
  EXPECT_THAT(Ship().Note, EndsWith("(see the worker log)"));

  // Gives git something to push; with the branch up to date, the host would have nothing to
  // refuse.
  local_.Commit({{"a.txt", "a"}});
  host.RefusePushes("frozen");
  const LocalDelivery refused = Ship();
  EXPECT_FALSE(refused.Pushed);
  EXPECT_THAT(refused.Note,
              StartsWith("push to origin refused — the branch stays in the local repository: "));
}

}  // namespace
}  // namespace qv::gitops
