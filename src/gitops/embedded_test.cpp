#include "gitops/embedded.h"

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "base/path.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;

class EmbeddedUnixTest : public OpsFixture {
 protected:
  GitRepo local_ = GitRepo::Create();
};

// A repository that the run left in the checkout goes to the result folder; one that an entry of the index
// names through a link that the agent made in the checkout lies elsewhere, and stays where it is.
TEST_F(EmbeddedUnixTest, MovesOutOnlyWhatLiesInTheCheckout) {
  const GitRepo left = GitRepo::Init(local_.Path("left"));
  const std::string head = left.Commit({{"a.txt", "a\n"}});
  const GitRepo other = GitRepo::Init(dir_.Path("elsewhere/other"));
  other.Commit({{"b.txt", "b\n"}});
  local_.Git({"update-index", "--add", "--cacheinfo", fmt::format("160000,{},via/other", head)});
  ASSERT_OK(os::Symlink(dir_.Path("elsewhere"), local_.Path("via")));
  const std::string into = dir_.Path("result/nested-repositories");

  const std::vector<Leftover> moved = MoveEmbeddedOut(ctx_, ops_, local_.Path(), {}, into);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Name, "left");
  EXPECT_TRUE(moved[0].Cleared());
  EXPECT_TRUE(os::Exists(path::Join(into, "left/.git")));
  EXPECT_TRUE(os::Exists(other.Path(".git/HEAD")));
  EXPECT_FALSE(os::Exists(path::Join(into, "via")));
}

// An untracked file is told from an entry of the index whatever its name, so a name that reads as a
// submodule's entry names none.
TEST_F(EmbeddedUnixTest, ListsTheIndexsSubmodulesAndTheUntrackedRepositories) {
  const GitRepo left = GitRepo::Init(local_.Path("left"));
  const std::string head = left.Commit({{"a.txt", "a\n"}});
  local_.Git({"update-index", "--add", "--cacheinfo", fmt::format("160000,{},sub/module", head)});
  local_.Git({"update-index", "--skip-worktree", "sub/module"});
  local_.Write(fmt::format("160000 {} 0\tplanted", head), "x\n");
  local_.Write("notes/plain.txt", "y\n");

  const auto embedded = EmbeddedRepositories(ctx_, ops_, local_.Path());
  ASSERT_OK(embedded);
  EXPECT_THAT(*embedded, ::testing::UnorderedElementsAre("sub/module", "left/"));
}

}  // namespace
}  // namespace qv::gitops
