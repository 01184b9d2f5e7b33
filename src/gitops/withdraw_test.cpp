#include <string>
#include <vector>

#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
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

class WithdrawUnixTest : public OpsFixture {
 protected:
  const GitRepo origin_ = GitRepo::CreateRemote();
  const HostedRepo repo_{"app", origin_.Path()};
};

TEST_F(WithdrawUnixTest, TakesATaskWorktreesCommitsOutOfItAndItsMirrorAndKeepsTheirChanges) {
  const GitRepo task = StartTask(repo_);
  task.Commit({{"kept.txt", "earlier work\n"}}, "earlier attempt");
  const std::string start = task.Git({"rev-parse", "HEAD"});
  const std::string first =
      task.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "uses " + std::string(kSecret));
  task.Write("b.txt", "more\n");
  ASSERT_TRUE(ops_.EnsureCommitted(ctx_, task.Path(), "AB-1", "Fix it"));
  const std::string second = task.Git({"rev-parse", "HEAD"});

  EXPECT_THAT(ops_.WithdrawCommits(ctx_, task.Path(), start), test::IsOkAnd(ElementsAre(second, first)));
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
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, task.Path(), start), test::IsOkAnd(IsEmpty()));
}

TEST_F(WithdrawUnixTest, TakesALocalBranchsCommitsOutOfItsReflogs) {
  const GitRepo local = GitRepo::Create({{"README.md", "# App\n"}});
  local.Git({"checkout", "-q", "-b", "agent/AB-2"});
  const std::string start = local.Git({"rev-parse", "HEAD"});
  local.Commit({{"a.txt", std::string(kSecret) + "\n"}}, "release");
  local.Commit({{"b.txt", "b\n"}}, "with " + std::string(kSecret));

  const std::vector<std::string> made = SplitTrimmed(local.Git({"rev-list", "HEAD", "^" + start}), "\n");
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, local.Path(), start), test::IsOkAnd(testing::SizeIs(2)));
  EXPECT_THAT(Reachable(local), Not(HasSubstr(kSecret)));
  EXPECT_THAT(KeptInGitFolder(local, kSecret, made), IsEmpty());
  EXPECT_THAT(local.Git({"status", "--porcelain"}), HasSubstr("?? a.txt"));
  // What the reflog keeps of the branch starts where the withdrawn commits began.
  for (const std::string& entry :
       SplitTrimmed(local.Git({"log", "-g", "--format=%H", "agent/AB-2", "--"}), "\n")) {
    EXPECT_EQ(entry, start);
  }
  EXPECT_THAT(ops_.WithdrawCommits(ctx_, local.Path(), "--all"),
              test::FailsWith(HasSubstr("start revision")));
}

}  // namespace
}  // namespace qv::gitops
