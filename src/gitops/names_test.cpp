/*
 * Pins the naming rules by worked values, from task keys and repository names to the local root.
 * The folder tests go through the fixture's ops, because a task's folder depends on the mirrors on
 * disk as well as on the key.
 */
#include "gitops/names.h"

#include "base/path.h"
#include "gitops/ops_testing.h"
#include "os/env.h"

namespace qv::gitops {
namespace {

using NamesTest = OpsFixture;

TEST_F(NamesTest, TaskKeyBecomesFolderAndBranch) {
  // What is left after outer dashes go may be nothing, and then the folder is "task"; the two
  // bytes of "é" give a single dash.
  const std::pair<std::string_view, std::string_view> folders[] = {{"QVK-12", "QVK-12"}, {"a b/c", "a-b-c"},
                                                                   {"..", "task"},       {"äö", "task"},
                                                                   {"--x--", "x"},       {"aéb", "a-b"}};
  for (const auto& [key, folder] : folders) EXPECT_EQ(SafeTaskDir(key), folder);
  EXPECT_EQ(BranchName(" QVK 7/fix "), "agent/qvk-7-fix");
}

TEST_F(NamesTest, TaskFolderAvoidsAReferenceCheckout) {
  EXPECT_EQ(ops_.TaskWorktreePath("Docs"), dir_.Path("Docs"));
  EXPECT_EQ(ops_.TaskWorktreePath("Docs", "app"), dir_.Path("Docs"));
  // A task of the repository itself, before its mirror is made.
  EXPECT_EQ(ops_.TaskWorktreePath("Docs", "DOCS"), dir_.Path("Docs.task"));
  // From here on the folder on disk alone takes the name, though no repository is passed and the
  // case differs.
  dir_.Mkdir(".bare/docs");
  EXPECT_EQ(ops_.TaskWorktreePath("Docs"), dir_.Path("Docs.task"));
}

TEST_F(NamesTest, RepositoryNameMustBeOneFolder) {
  const auto refused = test::FailsWith("repository name must be a single directory name");
  // Each entry point has to refuse the name itself, with the same message.
  for (const char* name : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_THAT(ops_.EnsureBareRepo(ctx_, {name}), refused);
    EXPECT_THAT(ops_.RefreshRepo(ctx_, {name}, "main"), refused);
    EXPECT_THAT(ops_.EnsureReferenceWorktree(ctx_, {name}, "main"), refused);
  }
}

TEST_F(NamesTest, LocalRootMayStartAtHome) {
  // The blanks around the setting must go before "~" can be expanded.
  EXPECT_THAT(ResolveLocalRoot(" ~/src/app "), test::IsOkAnd(path::Join(*os::HomeDir(), "src", "app")));
  EXPECT_THAT(
      ResolveLocalRoot(" "),
      test::FailsWith(
          "Local repo has no Local Root Folder configured (set it on the repository form); here, give "
          "the repository its `gitea_url`"));
}

}  // namespace
}  // namespace qv::gitops
