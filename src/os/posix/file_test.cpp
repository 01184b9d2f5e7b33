#include "os/file.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fs.h"
#include "os/posix/beneath.h"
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
    // Deeper than one path may be, made a folder at a time.
    int folder = ::open(dir_.Path("tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int at = 0; at < 20; ++at) {
      const std::string name(250, static_cast<char>('a' + at));
      EXPECT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
      const int below = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(folder);
      folder = below;
      deep_ += name + "/";
    }
    deep_ += "file.md";
    const int file = ::openat(folder, "file.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(folder);
  }
  void ExpectOnlyRegularFilesReachedWithoutALink();

  ~BeneathUnixTest() override { internal::SetBeneathWay(internal::BeneathWay::kOneCall); }

  TempDir dir_;
  std::string deep_;  // Some 5,000 bytes below "tree".
};

// Both ways: in one call where this kernel allows it, and by the walk that an older one, or a filter that
// denies that call, leaves.
TEST_F(BeneathUnixTest, OpensOnlyRegularFilesReachedWithoutALink) {
  for (const internal::BeneathWay way : {internal::BeneathWay::kOneCall, internal::BeneathWay::kWalk}) {
    SCOPED_TRACE(way == internal::BeneathWay::kWalk ? "the walk" : "one call");
    internal::SetBeneathWay(way);
    ExpectOnlyRegularFilesReachedWithoutALink();
  }
}

void BeneathUnixTest::ExpectOnlyRegularFilesReachedWithoutALink() {
  const std::string tree = dir_.Path("tree");
  EXPECT_THAT(ReadFileBeneath(tree, deep_), IsOkAnd("deep"));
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
           Case{tree, deep_.substr(0, deep_.size() - 2), &kErrNotExist},  // deeper than one path may be
           Case{tree, "../secret/.env", &kErrInvalid},
           Case{tree, "sub/./file.md", &kErrInvalid},
           Case{tree, "/etc/passwd", &kErrInvalid},
           Case{tree, "", &kErrInvalid},
       }) {
    EXPECT_THAT(File::OpenBeneath(root, relative), FailsAs(*kind)) << root << " " << relative;
  }
  // A folder that the caller names through a link of its own is the one that it leads to; below it, the same
  // holds.
  Result<File> linked = OpenBeneathRoot(dir_.Path("linked-tree"), "sub/file.md");
  ASSERT_OK(linked);
  EXPECT_THAT(linked->ReadAll(), IsOkAnd("ok"));
  for (const std::string relative : {"sub/to-file", "to-folder/.env", "pipe"}) {
    EXPECT_THAT(OpenBeneathRoot(dir_.Path("linked-tree"), relative), FailsAs(kErrNotRegular)) << relative;
  }
}

}  // namespace
}  // namespace qv::os
