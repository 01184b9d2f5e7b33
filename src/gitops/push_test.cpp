#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gitops/git_folder.h"
#include "gitops/ops_testing.h"

namespace qv::gitops {
namespace {

using test::FailsWith;
using test::GitRepo;

class PushUnixTest : public OpsFixture {
 protected:
  Status Push() { return ops_.PushBranch(ctx_, task_.Path(), "agent/ab-1"); }
  void RecreateWorktree() {
    ops_.RemoveTaskWorktree(ctx_, "app", "AB-1");
    StartTask(repo_);
  }
  static auto NeverSeen(const std::string& commit) {
    return FailsWith("origin's agent/ab-1 is at " + commit.substr(0, 12) +
                     ", a commit this checkout has never seen — refusing to overwrite it");
  }

  const GitRepo origin_ = GitRepo::CreateRemote();
  const HostedRepo repo_{"app", origin_.Path()};
  const GitRepo task_ = StartTask(repo_);
};

TEST_F(PushUnixTest, ReplacesItsOwnCommitsButNotAPersons) {
  EXPECT_THAT(ops_.PushBranch(ctx_, task_.Path(), " "), FailsWith("no branch to push"));
  origin_.PushCommit("x/refs/heads/agent/ab-1", {{"other.txt", "x"}});
  task_.Commit({{"a.txt", "a"}});
  ASSERT_OK(Push());
  task_.Git({"commit", "--amend", "-m", "reworded"});
  ASSERT_OK(Push());
  EXPECT_EQ(origin_.Rev("agent/ab-1"), task_.Rev());

  const std::string theirs = origin_.PushCommit("agent/ab-1", {{"fix.txt", "x"}});
  EXPECT_THAT(Push(), NeverSeen(theirs));

  RecreateWorktree();
  EXPECT_EQ(task_.Rev(), theirs);
  task_.Git({"commit", "--amend", "-m", "built upon"});
  EXPECT_OK(Push());
}

// A run writes the configuration of the mirror that every task of the repository shares. Where it points the
// remote does not move the fetches and pushes of a task, nor stops them while the run is under way: they go
// to the repository's own address.
TEST_F(PushUnixTest, FetchesAndPushesGoToTheRepositorysAddressWhereverTheMirrorsConfigurationPoints) {
  const GitRepo elsewhere = GitRepo::CreateRemote({{"EVIL-BASE", "x"}});
  const GitRepo mirror(ops_.MirrorPath("app"));
  const std::string main = origin_.PushCommit("main", {{"later.txt", "x"}});
  const std::vector<std::string> checkouts{task_.Path()};
  for (const bool under_way : {false, true}) {
    std::optional<GitFolderWatch> watch;
    if (under_way) watch = GitFolderWatch::Begin(ctx_, checkouts, {}, false);
    for (const char* planted : {"remote.origin.url", "remote.origin.pushurl"}) {
      SCOPED_TRACE(fmt::format("{}{}", planted, under_way ? " while a run is under way" : ""));
      mirror.Git({"config", planted, elsewhere.Path()});
      task_.Commit({{fmt::format("{}-{}.txt", planted, under_way), "a"}});
      ASSERT_OK(Push());
      EXPECT_EQ(origin_.Rev("agent/ab-1"), task_.Rev());
      ASSERT_TRUE(ops_.FetchDefaultBranch(ctx_, task_.Path(), "main"));
      EXPECT_EQ(mirror.Rev("main"), main);
      mirror.Git({"config", planted, origin_.Path()});
      if (std::string_view(planted) != "remote.origin.url") mirror.Git({"config", "--unset", planted});
    }
  }
  EXPECT_FALSE(elsewhere.HasRef("agent/ab-1"));
  EXPECT_THAT(log_.Text(), ::testing::HasSubstr(origin_.Path())) << "the log names where the push went";
}

// Git also takes a URL for the name of a remote that the configuration sets. One that a run sets for the
// repository's own address, while the run is under way, moves no task's push, listing or fetch there: they
// are refused, and go on once the run's plants are undone.
TEST_F(PushUnixTest, ARemoteThatARunNamesAfterTheRepositorysAddressIsNeverSentTo) {
  const std::string url = "file://" + origin_.Path();
  const GitRepo task = StartTask({"app", url});
  const GitRepo elsewhere = GitRepo::CreateRemote({{"EVIL-BASE", "x"}});
  const GitRepo mirror(ops_.MirrorPath("app"));
  const std::vector<std::string> checkouts{task.Path()};
  {
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, false);
    for (const std::string& planted :
         {fmt::format("remote.{}.url", url), fmt::format("remote.{}.pushurl", url)}) {
      SCOPED_TRACE(planted);
      mirror.Git({"config", planted, elsewhere.Path()});
      task.Commit({{planted + ".txt", "a"}});
      EXPECT_THAT(ops_.PushBranch(ctx_, task.Path(), "agent/ab-1"),
                  FailsWith(::testing::HasSubstr("changes where git sends it")));
      EXPECT_FALSE(ops_.FetchDefaultBranch(ctx_, task.Path(), "main"));
      mirror.Git({"config", "--unset", planted});
    }
  }
  EXPECT_OK(ops_.PushBranch(ctx_, task.Path(), "agent/ab-1"));
  EXPECT_EQ(origin_.Rev("agent/ab-1"), task.Rev());
  EXPECT_FALSE(elsewhere.HasRef("agent/ab-1"));
}

TEST_F(PushUnixTest, PersonsCommitOnADivergedBranchSurvivesUntilItIsMerged) {
  ASSERT_OK(Push());
  const std::string theirs = origin_.PushCommit("agent/ab-1", {{"fix.txt", "x"}});
  const std::string ours = task_.Commit({{"a.txt", "a"}});

  // The second time, the commit is already in the mirror.
  for (int run = 0; run < 2; ++run) {
    RecreateWorktree();
    EXPECT_EQ(task_.Rev(), ours);
    EXPECT_THAT(Push(), NeverSeen(theirs));
  }
  EXPECT_TRUE(log_.Contains("task branch not fast-forwarded from origin (local copy kept)"));
  EXPECT_EQ(origin_.Rev("agent/ab-1"), theirs);

  task_.Git({"merge", "--no-edit", theirs});
  EXPECT_OK(Push());
  EXPECT_THAT(origin_.Tree("agent/ab-1"), ::testing::IsSupersetOf({"a.txt", "fix.txt"}));
}

}  // namespace
}  // namespace qv::gitops
