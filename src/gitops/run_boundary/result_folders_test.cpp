#include "gitops/run_boundary/result_folders.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using test::IsOkAnd;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// A name, "/"-separated as git gives it, is kept below the result folder through folders made for it, which
// are named; a taken one goes under "from-checkout", and none leads out of the folder or into a file.
TEST(ResultFoldersTest, ANameIsKeptBelowTheFolderAndNeverOutsideIt) {
  const test::TempDir dir;
  const std::string into = dir.Path("result");

  EXPECT_THAT(PlaceToKeep(into, "docs/deep/plan.md", os::kPrivateDir),
              IsOkAnd(AllOf(Field(&Place::Path, path::Join(into, "docs", "deep", "plan.md")),
                            Field(&Place::Made,
                                  ElementsAre(path::Join(into, "docs"), path::Join(into, "docs", "deep"))))));
  EXPECT_TRUE(os::IsDir(path::Join(into, "docs", "deep")));
  EXPECT_THAT(PlaceToKeep(into, "docs/deep/other.md", os::kPrivateDir),
              IsOkAnd(Field(&Place::Made, IsEmpty())));

  dir.Write("result/docs/deep/plan.md", "kept before\n");
  EXPECT_THAT(PlaceToKeep(into, "docs/deep/plan.md", os::kPrivateDir),
              IsOkAnd(Field(&Place::Path, path::Join(into, kFromCheckout, "docs", "deep", "plan.md"))));

  EXPECT_FALSE(PlaceToKeep(into, "docs/../../outside/plan.md", os::kPrivateDir));
  EXPECT_FALSE(dir.Exists("outside"));

  const std::string file = dir.Write("file", "not a folder\n");
  EXPECT_FALSE(PlaceToKeep(file, "plan.md", os::kPrivateDir));
  EXPECT_EQ(dir.Read("file"), "not a folder\n");
}

// The names in `folder`, in byte order.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const os::DirEntry& entry : test::Must(os::ReadDir(folder))) names.push_back(entry.Name);
  return names;
}

// Of the folders made for something kept, those that hold nothing go, deepest first, and one that holds
// anything stays. A place that cannot be made, here for a name too long, leaves none of the folders made for
// it, also where it was to be under a folder made for it, its own name and "from-checkout" blocked.
TEST(ResultFoldersTest, OnlyTheEmptyFoldersMadeForAKeepAreRemoved) {
  const test::TempDir dir;
  const std::string into = dir.Path("result");
  const Result<Place> place = PlaceToKeep(into, "a/b/c/plan.md", os::kPrivateDir);
  ASSERT_TRUE(place);
  EXPECT_TRUE(RemoveEmptyFolders(place->Made));
  EXPECT_THAT(NamesIn(into), IsEmpty());

  ASSERT_TRUE(PlaceToKeep(into, "a/b/c/plan.md", os::kPrivateDir));
  dir.Write("result/a/kept.txt", "kept\n");
  EXPECT_FALSE(RemoveEmptyFolders(place->Made));
  EXPECT_FALSE(os::Lstat(path::Join(into, "a", "b")));
  EXPECT_EQ(dir.Read("result/a/kept.txt"), "kept\n");

  dir.Write("result/x", "a file\n");
  dir.Write("result/from-checkout", "a file\n");
  EXPECT_FALSE(PlaceToKeep(into, "x/" + std::string(300, 'n') + "/plan.md", os::kPrivateDir));
  EXPECT_THAT(NamesIn(into), ElementsAre("a", "from-checkout", "x"));
}

// A link that has taken the name of a folder made for something kept stays, and so does what it leads to,
// also a folder there by the name of one below it.
TEST(ResultFoldersUnixTest, NothingIsRemovedThroughALinkThatHasTakenTheNameOfAFolderMadeForAKeep) {
  const test::TempDir dir;
  const std::string into = dir.Path("result");
  const Result<Place> place = PlaceToKeep(into, "a/b/c/plan.md", os::kPrivateDir);
  ASSERT_TRUE(place);
  ASSERT_OK(os::RemoveAll(path::Join(into, "a", "b")));
  ASSERT_OK(os::Symlink(dir.Mkdir("elsewhere/b"), path::Join(into, "a", "b")));
  dir.Mkdir("elsewhere/b/c");
  EXPECT_FALSE(RemoveEmptyFolders(place->Made));
  EXPECT_TRUE(os::IsDir(dir.Path("elsewhere/b/c")));
  EXPECT_TRUE(test::Must(os::Lstat(path::Join(into, "a", "b"))).IsSymlink());
}

}  // namespace
}  // namespace qv::gitops
