#include "platform/scripts/scripts.h"

#include <string>

#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::scripts {
namespace {

using test::IsOkAnd;
using testing::ElementsAre;

TEST(ScriptsTest, KnowsOnlyTheListedKeys) {
  EXPECT_EQ(Keys().front(), "build:prod");
  EXPECT_EQ(Keys().back(), "restart");
  EXPECT_FALSE(Lookup(" build:prod"));
  EXPECT_FALSE(Lookup("backup").value().Detached);
  EXPECT_TRUE(Lookup("restart").value().Detached);
}

TEST(ScriptsTest, SearchesTheRootAndThenUpwardsFromTheWorkingDirectory) {
  const test::TempDir dir;
  const test::ScopedWorkingDir inside(dir.Mkdir("a/b"));
  const test::ScopedEnv env("QUORVANTELISK_ROOT", dir.Path("root"));
  const auto under = [&](const std::string& root) { return dir.Path(root + "/scripts/build.ps1"); };

  EXPECT_THAT(Path("build"), test::FailsWith("script build.ps1 not found (looked in " + under("root") + ", " +
                                             under("a/b") + ", " + under("a") + ", " + under(".") +
                                             ") — set QUORVANTELISK_ROOT to the checkout"));
  dir.Write("scripts/build.ps1", "");
  EXPECT_THAT(Path("build"), IsOkAnd(under(".")));
  dir.Write("root/scripts/build.ps1", "");
  EXPECT_THAT(Path("build"), IsOkAnd(under("root")));
}

TEST(ScriptsTest, RunsInTheCheckoutEvenWhenTheRootIsRelative) {
  const test::TempDir dir;
  const test::ScopedWorkingDir inside(dir.Path());
  const test::ScopedEnv env("QUORVANTELISK_ROOT", "checkout");
  const std::string file = dir.Write("checkout/scripts/watch-and-deploy.ps1", "");

  const Invocation command = test::Must(Command(Lookup("deploy:dev").value()));
  EXPECT_THAT(command.Argv, ElementsAre("powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                        file, "-Dev", "-Once", "-Now", "-Force"));
  EXPECT_EQ(command.WorkDir, dir.Path("checkout"));
}

}  // namespace
}  // namespace qv::scripts
