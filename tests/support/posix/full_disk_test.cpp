#include "support/full_disk.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mount point that a field of the mount table names, with its octal escapes decoded.
std::string Unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out +=
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount points at or below `folder` in this process's mount table, in the order they were mounted.
std::vector<std::string> MountsBelow(const std::string& folder) {
  const std::string table = Must(os::ReadFile("/proc/self/mountinfo"));
  std::vector<std::string> found;
  for (const std::string_view line : Split(table, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() < 5) continue;
    std::string point = Unescaped(fields[4]);
    if (point == folder || point.starts_with(folder + "/")) found.push_back(std::move(point));
  }
  return found;
}

// Takes away whatever is still mounted below a test's folder before the folder goes, so that a test that
// fails leaves no mount behind, and the folder's removal does not empty a volume mounted in it.
class NoMountLeftBelow {
 public:
  explicit NoMountLeftBelow(std::string folder) : folder_(std::move(folder)) {}
  NoMountLeftBelow(const NoMountLeftBelow&) = delete;
  NoMountLeftBelow& operator=(const NoMountLeftBelow&) = delete;
  ~NoMountLeftBelow() {
    const std::vector<std::string> left = MountsBelow(folder_);
    for (auto point = left.rbegin(); point != left.rend(); ++point) ::umount2(point->c_str(), MNT_DETACH);
  }

 private:
  std::string folder_;
};

// The kit's mounts follow a link at the place they are given, as a mount does, and hold what they mounted
// where the link led, so that they go when the test ends, also where the code under test moved them.
TEST(FullDiskUnixTest, WhatIsMountedAtALinkOrMovedIsGoneWhenTheMountEnds) {
  struct Case {
    std::string_view what;
    // Makes the mount in `dir` and returns it, a FullDisk or a BindMount, with where it is mounted.
    std::function<std::shared_ptr<const void>(const TempDir& dir)> mount;
    std::string_view mounted_at;
    std::function<void(const TempDir& dir)> then;
  };
  const std::vector<Case> cases = {
      {"a full disk at a link",
       [](const TempDir& dir) {
         Must(os::Symlink(dir.Mkdir("target"), dir.Path("link")));
         return std::make_shared<const FullDisk>(dir.Path("link"), size_t{64} << 10);
       },
       "target"},
      {"a full disk at a link to a link",
       [](const TempDir& dir) {
         Must(os::Symlink(dir.Mkdir("target"), dir.Path("first")));
         Must(os::Symlink("first", dir.Path("link")));
         return std::make_shared<const FullDisk>(dir.Path("link"), size_t{64} << 10);
       },
       "target"},
      {"a bind mount at a link",
       [](const TempDir& dir) {
         Must(os::Symlink(dir.Mkdir("target"), dir.Path("link")));
         return std::make_shared<const BindMount>(dir.Mkdir("from"), dir.Path("link"));
       },
       "target"},
      {"a full disk whose folder's parent was moved",
       [](const TempDir& dir) {
         return std::make_shared<const FullDisk>(dir.Mkdir("a/mnt"), size_t{64} << 10);
       },
       "a/mnt", [](const TempDir& dir) { Must(os::Rename(dir.Path("a"), dir.Path("b"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const NoMountLeftBelow clean(dir.Path());
    {
      const std::shared_ptr<const void> mounted = c.mount(dir);
      EXPECT_THAT(MountsBelow(dir.Path()), ElementsAre(dir.Path(c.mounted_at)));
      if (c.then) c.then(dir);
    }
    EXPECT_THAT(MountsBelow(dir.Path()), IsEmpty());
  }
}

// A mount that cannot be unmounted when it ends fails the test, which would otherwise leave it behind
// unnoticed.
TEST(FullDiskUnixTest, AnUnmountThatFailsFailsTheTest) {
  const TempDir dir;
  const NoMountLeftBelow clean(dir.Path());
  int detached = -1;
  EXPECT_NONFATAL_FAILURE(
      {
        const FullDisk disk(dir.Mkdir("mnt"), size_t{64} << 10);
        detached = ::umount2(disk.Path().c_str(), MNT_DETACH);
      },
      "cannot unmount");
  EXPECT_EQ(detached, 0);
}

}  // namespace
}  // namespace qv::test
