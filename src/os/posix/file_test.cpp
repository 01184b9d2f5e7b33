#include "os/file.h"

#include <string>

#include <sys/stat.h>

#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using test::FailsAs;
using test::IsOkAnd;
using test::TempDir;

// A folder that another user of it has filled with ways out.
class BeneathUnixTest : public testing::Test {
 protected:
  BeneathUnixTest() {
    dir_.Write("secret/.env", "TOKEN=x");
    dir_.Write("tree/sub/file.md", "ok");
    EXPECT_OK(Symlink("../../secret/.env", dir_.Path("tree/sub/to-file")));
    EXPECT_OK(Symlink("../secret", dir_.Path("tree/to-folder")));
    EXPECT_OK(Symlink("sub/file.md", dir_.Path("tree/inside")));
    EXPECT_OK(Symlink("tree", dir_.Path("linked-tree")));
    EXPECT_EQ(::mkfifo(dir_.Path("tree/pipe").c_str(), 0600), 0);
  }

  TempDir dir_;
};

TEST_F(BeneathUnixTest, OpensOnlyRegularFilesReachedWithoutALink) {
  const std::string tree = dir_.Path("tree");
  EXPECT_THAT(ReadFileBeneath(tree, "sub/file.md"), IsOkAnd("ok"));
  EXPECT_THAT(ReadHeadBeneath(tree, "sub/file.md", 1), IsOkAnd("o"));
  EXPECT_THAT(ReadFileBeneath(tree, "sub/file.md", 1), FailsAs(kErrTooLarge));

  struct Case {
    std::string Root, Relative;
    const ErrorKind* Kind;
  };
  for (const auto& [root, relative, kind] : {
           Case{tree, "sub/to-file", &kErrNotRegular},                      // a link at the end
           Case{tree, "to-folder/.env", &kErrNotRegular},                   // a link on the way
           Case{tree, "inside", &kErrNotRegular},                           // even one that stays inside
           Case{dir_.Path("linked-tree"), "sub/file.md", &kErrNotRegular},  // the folder itself
           Case{tree, "pipe", &kErrNotRegular},  // opened without waiting for a writer
           Case{tree, "sub", &kErrNotRegular},
           Case{tree, "sub/missing", &kErrNotExist},
           Case{tree, "../secret/.env", &kErrInvalid},
           Case{tree, "sub/./file.md", &kErrInvalid},
           Case{tree, "/etc/passwd", &kErrInvalid},
           Case{tree, "", &kErrInvalid},
       }) {
    EXPECT_THAT(File::OpenBeneath(root, relative), FailsAs(*kind)) << root << " " << relative;
  }
}

}  // namespace
}  // namespace qv::os
