#include "platform/sandbox/sandbox.h"

#include <string>

#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::sandbox {
namespace {

using test::FailsWith;
using testing::ElementsAre;

TEST(SandboxTest, WrapValidatesBeforeItRefuses) {
  const test::TempDir dir;
  const std::string& run = dir.Path();
  EXPECT_THAT(Wrap("k", {}, "r", {}), FailsWith("sandbox: empty command"));
  EXPECT_THAT(Wrap("k", {"pi"}, "r", {}), FailsWith("sandbox: WriteDirs is empty"));
  EXPECT_THAT(Wrap("k", {"pi"}, "r", {.WriteDirs = {"w"}}), FailsWith("sandbox: path \"r\" is not absolute"));
  EXPECT_THAT(Wrap("k", {"pi"}, run, {.WriteDirs = {run}, .DenyPaths = {"d"}, .Worktree = "t"}),
              FailsWith("sandbox: path \"d\" is not absolute"));
  EXPECT_THAT(Wrap("k", {"pi"}, run, {.WriteDirs = {run}}),
              FailsWith("sandbox: no \"k\" sandbox on " + std::string(os::kName)));
}

TEST(SandboxTest, DeniesEverySiblingOnTheWayToAnAllowedPath) {
  const test::TempDir dir;
  for (const char* name : {"r/a/b/inside", "r/a/d", "r/c", "r2"}) dir.Mkdir(name);
  const std::string root = dir.Path("r");

  EXPECT_THAT(DenyExcept(root, {dir.Path("r/a"), root}), ElementsAre());
  EXPECT_THAT(DenyExcept(root, {dir.Path(), dir.Path("r2")}), ElementsAre(root));
  EXPECT_THAT(DenyExcept(root, {dir.Path("r/a/b")}), ElementsAre(dir.Path("r/a/d"), dir.Path("r/c")));
  EXPECT_THAT(DenyExcept(root, {dir.Path("r/c/not-yet")}), ElementsAre(dir.Path("r/a")));
}

TEST(SandboxUnixTest, ResolvesLinksAndSurvivesOneThatLeadsBack) {
  const test::TempDir dir;
  for (const char* name : {"r/a/b", "r/c"}) dir.Mkdir(name);
  ASSERT_OK(os::Symlink("r", dir.Path("alias")));
  ASSERT_OK(os::Symlink("..", dir.Path("r/a/up")));
  EXPECT_THAT(DenyExcept(dir.Path("alias"), {dir.Path("alias/a/b")}), ElementsAre(dir.Path("r/c")));
}

}  // namespace
}  // namespace qv::sandbox
