#include "gitops/run_boundary/result_folders.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using test::IsOkAnd;

// A name, "/"-separated as git gives it, is kept below the result folder through folders made for it; a
// taken one goes under "from-checkout", and none leads out of the folder or into a file.
TEST(ResultFoldersTest, ANameIsKeptBelowTheFolderAndNeverOutsideIt) {
  const test::TempDir dir;
  const std::string into = dir.Path("result");

  EXPECT_THAT(PlaceToKeep(into, "docs/deep/plan.md", os::kPrivateDir),
              IsOkAnd(path::Join(into, "docs", "deep", "plan.md")));
  EXPECT_TRUE(os::IsDir(path::Join(into, "docs", "deep")));

  dir.Write("result/docs/deep/plan.md", "kept before\n");
  EXPECT_THAT(PlaceToKeep(into, "docs/deep/plan.md", os::kPrivateDir),
              IsOkAnd(path::Join(into, kFromCheckout, "docs", "deep", "plan.md")));

  EXPECT_FALSE(PlaceToKeep(into, "docs/../../outside/plan.md", os::kPrivateDir));
  EXPECT_FALSE(dir.Exists("outside"));

  const std::string file = dir.Write("file", "not a folder\n");
  EXPECT_FALSE(PlaceToKeep(file, "plan.md", os::kPrivateDir));
  EXPECT_EQ(dir.Read("file"), "not a folder\n");
}

}  // namespace
}  // namespace qv::gitops
