/*
 * Runs the queries against real repositories, with names that git would quote or that resemble its
 * status output, and against one without commits.
 */
#include "gitops/ops_testing.h"

namespace qv::gitops {
namespace {

using ::testing::ElementsAre;

using QueriesUnixTest = OpsFixture;

TEST_F(QueriesUnixTest, TellWhatChangedSinceABase) {
  const auto repo = test::GitRepo::Create({{"docs/grün.md", " rules\n"}, {"?? odd", "odd"}});
  const std::string base = repo.Rev();
  repo.Git({"checkout", "-b", "work"});
  repo.Commit({{"a \"b\".txt", "1"}, {"docs/grün.md", "new"}}, "Subject\n\nBody");
  repo.Write("a \"b\".txt", "2");
  repo.Write("new/ü.txt", "");
  repo.Git({"mv", "?? odd", "even"});

  EXPECT_EQ(ops_.CurrentBranch(ctx_, repo.Path()), "work");
  EXPECT_EQ(ops_.MergeBase(ctx_, repo.Path(), "main"), base);
  EXPECT_EQ(ops_.CommitMessages(ctx_, repo.Path(), base), "Subject\nBody");
  EXPECT_THAT(ops_.ChangedFiles(ctx_, repo.Path(), base),
              ElementsAre("a \"b\".txt", "docs/grün.md", "even", "new/ü.txt"));
  // Without a base the committed change to docs/grün.md no longer counts.
  EXPECT_THAT(ops_.ChangedFiles(ctx_, repo.Path(), ""), ElementsAre("a \"b\".txt", "even", "new/ü.txt"));
  EXPECT_EQ(ops_.FilesAt(ctx_, repo.Path(), base, std::vector<std::string>{"docs", "missing"}),
            (StringMap<std::string>{{"docs/grün.md", " rules\n"}}));
}

TEST_F(QueriesUnixTest, RepositoryWithoutACommitGivesEmptyAnswers) {
  const auto repo = test::GitRepo::CreateEmpty();
  // HEAD names a branch that has no commit yet, so rev-parse fails.
  EXPECT_EQ(ops_.CurrentBranch(ctx_, repo.Path()), "");
  EXPECT_EQ(ops_.HeadRevision(ctx_, repo.Path()), "");
}

}  // namespace
}  // namespace qv::gitops
