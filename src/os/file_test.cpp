/*
 * Checks opening and reading below a folder, with names that lead to a regular file, to something
 * else, to nothing or out of the folder. Each failure must carry its own kind, so a refused name
 * is told from a missing file.
 */
#include "os/file.h"

#include <string>
#include <vector>

#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using test::FailsAs;
using test::IsOkAnd;
using test::TempDir;

struct BeneathCase {
  std::string Relative;
  const ErrorKind* Kind;
};

// What every system can hold: a file, a folder, and names that would lead elsewhere.
TEST(BeneathTest, OpensOnlyARegularFileByNamesBelowTheFolder) {
  const TempDir dir;
  // Lies beside the tree and exists, so "../secret/.env" can fail only because the name is
  // refused.
  dir.Write("secret/.env", "TOKEN=x");
  dir.Write("tree/sub/file.md", "ok");
  const std::string tree = dir.Path("tree");
  EXPECT_THAT(ReadFileBeneath(tree, "sub/file.md"), IsOkAnd("ok"));
  EXPECT_THAT(ReadHeadBeneath(tree, "sub/file.md", 1), IsOkAnd("o"));
  // The file holds two bytes: with a limit of 1, ReadHeadBeneath stops early but ReadFileBeneath
  // fails.
  EXPECT_THAT(ReadFileBeneath(tree, "sub/file.md", 1), FailsAs(kErrTooLarge));

  std::vector<BeneathCase> cases{
      {"sub", &kErrNotRegular},           {"sub/missing", &kErrNotExist},
      {"missing/file.md", &kErrNotExist}, {"../secret/.env", &kErrInvalid},
      {"sub/./file.md", &kErrInvalid},    {"sub//file.md", &kErrInvalid},
      {"/etc/passwd", &kErrInvalid},      {"", &kErrInvalid},
  };
  if (kWindows) {
    // Backslashes, a stream suffix, a device name and a drive have special meaning only on
    // Windows.
    cases.insert(cases.end(), {
                                  {"sub\\..\\..\\secret\\.env", &kErrInvalid},
                                  {"sub/file.md:stream", &kErrInvalid},
                                  {"con", &kErrInvalid},
                                  {"C:/Windows/win.ini", &kErrInvalid},
                              });
  }
  for (const auto& [relative, kind] : cases) {
    EXPECT_THAT(File::OpenBeneath(tree, relative), FailsAs(*kind)) << relative;
  }
  // A file given as the root fails with kErrNotRegular too, not with kErrNotDir.
  EXPECT_THAT(File::OpenBeneath(dir.Path("tree/sub/file.md"), "x"), FailsAs(kErrNotRegular));
}

}  // namespace
}  // namespace qv::os
