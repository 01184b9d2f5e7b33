#include "platform/scripts/scripts.h"

#include <string>

#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/source_path.h"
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

TEST(ScriptsTest, EveryKeyNamesAScriptThatShipsForLinuxAndForWindows) {
  for (const std::string& key : Keys()) {
    const std::string file = Lookup(key).value().File;
    for (const std::string_view extension : {".sh", ".ps1"}) {
      EXPECT_TRUE(os::Exists(test::SourcePath("scripts/" + file + std::string(extension))))
          << key << extension;
    }
  }
}

TEST(ScriptsTest, SearchesTheRootAndThenUpwardsFromTheWorkingDirectory) {
  const test::TempDir dir;
  const test::ScopedWorkingDir inside(dir.Mkdir("a/b"));
  const test::ScopedEnv env("QUORVANTELISK_ROOT", dir.Path("root"));
  const std::string ext = os::kWindows ? ".ps1" : ".sh";
  const auto under = [&](const std::string& root) { return dir.Path(root + "/scripts/build" + ext); };

  EXPECT_THAT(Path("build"), test::FailsWith("script build" + ext + " not found (looked in " + under("root") +
                                             ", " + under("a/b") + ", " + under("a") + ", " + under(".") +
                                             ") — set QUORVANTELISK_ROOT to the checkout"));
  dir.Write("scripts/build" + ext, "");
  EXPECT_THAT(Path("build"), IsOkAnd(under(".")));
  dir.Write("root/scripts/build" + ext, "");
  EXPECT_THAT(Path("build"), IsOkAnd(under("root")));
}

TEST(ScriptsTest, RunsInTheCheckoutEvenWhenTheRootIsRelative) {
  const test::TempDir dir;
  const test::ScopedWorkingDir inside(dir.Path());
  const test::ScopedEnv env("QUORVANTELISK_ROOT", "checkout");
  const std::string file =
      dir.Write(std::string("checkout/scripts/watch-and-deploy") + (os::kWindows ? ".ps1" : ".sh"), "");

  const Invocation command = test::Must(Command(Lookup("deploy:dev").value()));
  if (os::kWindows) {
    EXPECT_THAT(command.Argv, ElementsAre("powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                          file, "-Dev", "-Once", "-Now", "-Force"));
  } else {
    EXPECT_THAT(command.Argv, ElementsAre("bash", file, "--dev", "--once", "--now", "--force"));
  }
  EXPECT_EQ(command.WorkDir, dir.Path("checkout"));
  dir.Write(std::string("checkout/scripts/quorvantelisk-backup") + (os::kWindows ? ".ps1" : ".sh"), "");
  if (!os::kWindows) {
    EXPECT_THAT(test::Must(Command(Lookup("backup").value())).Argv, testing::Contains("--without-key"));
  }
}

}  // namespace
}  // namespace qv::scripts
