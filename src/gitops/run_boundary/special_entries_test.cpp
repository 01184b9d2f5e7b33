#include "gitops/run_boundary/special_entries.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using ::testing::ElementsAre;

// Links and pipes are found at every depth, each by its name below the git folder, also where the many
// folders of the objects are listed side by side; a link to a folder is noted, and what it leads to is not
// looked at.
TEST(SpecialEntriesUnixTest, LinksAndPipesAreFoundAtEveryDepthAndNoLinkIsFollowed) {
  const test::TempDir git_dir;
  for (int i = 0; i < 80; ++i) git_dir.Write(fmt::format("objects/{:02x}/{:038x}", i, i), "object");
  git_dir.Write("refs/heads/agent/deep/er/main", "0000\n");
  const test::TempDir elsewhere;
  elsewhere.Write("inside/file", "outside\n");
  ASSERT_OK(os::Symlink(elsewhere.Path("inside"), git_dir.Path("objects/ff")));
  ASSERT_OK(os::Symlink(elsewhere.Path("inside/file"), git_dir.Path("objects/0a/link")));
  ASSERT_OK(os::Symlink("refs/heads/main", git_dir.Path("HEAD")));
  ASSERT_OK(os::Symlink(elsewhere.Path("reflog"), git_dir.Path("refs/heads/agent/deep/er/log")));
  const auto pipe = [](const std::string& at) {
    ASSERT_EQ(test::Must(proc::Run(Context::Background(), {"mkfifo", at})).ExitCode, 0);
  };
  pipe(git_dir.Path("objects/4f/pipe"));
  pipe(git_dir.Path("index"));
  pipe(elsewhere.Path("inside/pipe"));

  const SpecialEntries found = FindSpecialEntries(git_dir.Path());
  std::vector<std::string> described;
  for (const auto& [name, entry] : found) described.push_back(Describe("", entry));
  EXPECT_THAT(described, ElementsAre("HEAD (a link, which git would follow)",
                                     "index (a pipe or device, on which git would wait)",
                                     "objects/0a/link (a link, which git would follow)",
                                     "objects/4f/pipe (a pipe or device, on which git would wait)",
                                     "objects/ff (a link, which git would follow)",
                                     "refs/heads/agent/deep/er/log (a link, which git would follow)"));
  EXPECT_EQ(found.at("objects/0a/link").Target, elsewhere.Path("inside/file"));
  EXPECT_EQ(found.at("HEAD").Target, "refs/heads/main");
  EXPECT_TRUE(found.at("objects/4f/pipe").Target.empty());
  EXPECT_TRUE(Unnoted(found, FindSpecialEntries(git_dir.Path())).empty());
  EXPECT_EQ(FindSpecialEntriesBeside(git_dir.Path()), found);
}

}  // namespace
}  // namespace qv::gitops
