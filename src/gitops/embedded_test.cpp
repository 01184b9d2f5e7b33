#include "gitops/embedded.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "support/full_disk.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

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

// The result folder is the run's to write too: a link that it planted there, as the folder itself, the result
// folder that holds it, or on the way, is never moved through, and a name that is taken is not written over.
TEST_F(EmbeddedUnixTest, NothingIsMovedThroughALinkThatTheRunPlantedInTheResultFolder) {
  struct Case {
    std::string_view planted;
    std::function<void(const std::string& into, const std::string& elsewhere)> plant;
    // Where the repository goes below the result folder; "" for nowhere.
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"the folder itself a link",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(path::Dir(into)));
         ASSERT_OK(os::Symlink(elsewhere, into));
       },
       ""},
      {"the result folder that holds it a link",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::Symlink(elsewhere, path::Dir(into)));
       },
       ""},
      {"\"from-checkout\" a link, where the name is taken",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(path::Join(into, "left")));
         ASSERT_OK(os::Symlink(elsewhere, path::Join(into, "from-checkout")));
       },
       "from-checkout-*/left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    const test::TempDir folder;
    const GitRepo checkout = GitRepo::Create();
    GitRepo::Init(checkout.Path("left")).Commit({{"a.txt", "a\n"}});
    const std::string into = folder.Path("result/nested-repositories");
    const std::string elsewhere = folder.Mkdir("elsewhere");
    c.plant(into, elsewhere);

    const std::vector<Leftover> moved = MoveEmbeddedOut(ctx_, ops_, checkout.Path(), {}, into);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_THAT(Must(os::ReadDir(elsewhere)), IsEmpty());
    if (c.kept.empty()) {
      EXPECT_FALSE(moved[0].Cleared());
      EXPECT_TRUE(os::Exists(checkout.Path("left/.git")));
      continue;
    }
    ASSERT_TRUE(moved[0].Cleared()) << *moved[0].Failure;
    const std::string kept = Must(path::Rel(into, moved[0].KeptAs));
    EXPECT_THAT(kept, MatchesRegex(ReplaceAll(c.kept, "*", "[0-9]+")));
    EXPECT_TRUE(test::Must(os::Lstat(path::Join(moved[0].KeptAs, ".git"))).IsDir());
    EXPECT_FALSE(os::Lstat(checkout.Path("left")));
  }
}

// A repository that cannot be moved to the result folder, here one on another volume, stays where it is,
// and no folder made for it there stays.
TEST_F(EmbeddedUnixTest, ARepositoryThatCannotBeMovedLeavesNoFolderMadeForIt) {
  test::FullDisk volume(size_t{1} << 20);
  volume.Free();
  GitRepo::Init(local_.Path("vendor/lib")).Commit({{"a.txt", "a\n"}});
  const std::string into = path::Join(volume.Path(), "result/nested-repositories");

  const std::vector<Leftover> moved = MoveEmbeddedOut(ctx_, ops_, local_.Path(), {}, into);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Name, "vendor/lib");
  EXPECT_FALSE(moved[0].Cleared());
  EXPECT_TRUE(moved[0].Failure && moved[0].Failure->Is(os::kErrCrossDevice));
  EXPECT_TRUE(os::Exists(local_.Path("vendor/lib/.git")));
  EXPECT_THAT(Must(os::ReadDir(into)), IsEmpty());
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
