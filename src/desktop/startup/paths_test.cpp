/*
 * Pins down how the shell's paths, its PostgreSQL settings and the variables of its child
 * processes are derived. Folder checks run against real files in a temporary folder, so one test
 * can move from a missing override to a present one by creating it halfway through.
 * BuildShellPaths and CheckPgSettings get the same values in places, which keeps the path chosen
 * and the warning shown in step.
 */
#include "desktop/startup/paths.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "desktop/startup/childenv.h"
#include "desktop/startup/pgsearch.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::startup {
namespace {

using qv::test::Must;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(StartupPathsTest, SimplifiesVerbatimWindowsPaths) {
  const desktop::test::ShellLogCapture log;
  EXPECT_EQ(SimplifyPath("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(SimplifyPath("\\\\?\\C:\\Users\\a\\.quorvantelisk"), "C:\\Users\\a\\.quorvantelisk");
  // Has to come before the cases below, which do log: a path that loses its prefix must leave no
  // warning.
  EXPECT_EQ(log.Text(), "");
  // A device name in the middle of the path, in lower case, is enough to keep the prefix.
  const std::string device = "\\\\?\\C:\\data\\con\\x";
  EXPECT_EQ(SimplifyPath(device), device);
  // 303 characters remain after the prefix, over the limit of 260 for the whole path.
  const std::string long_path = "\\\\?\\C:\\" + std::string(300, 'a');
  EXPECT_EQ(SimplifyPath(long_path), long_path);
  EXPECT_TRUE(log.Contains("[Shell] " + device + " stays in verbatim form (longer than 260 characters"));
  EXPECT_EQ(SimplifyPath("/home/a/.quorvantelisk"), "/home/a/.quorvantelisk");
}

TEST(StartupPathsTest, PlansAPrivateClusterUnlessADatabaseIsNamed) {
  const qv::test::TempDir dir;
  const std::string root = path::Join(dir.Path(), "root");
  const std::string runtime = path::Join(dir.Path(), "runtime");
  const ShellPaths plain = BuildShellPaths(root, runtime, {}, false);
  ASSERT_TRUE(plain.Pg.has_value());
  EXPECT_EQ(plain.EnvFile, path::Join(root, ".env"));
  EXPECT_EQ(plain.RunDir, path::Join(root, "run"));
  EXPECT_EQ(plain.Pg->BinDir, path::Join(runtime, "pgsql", "bin"));
  EXPECT_EQ(plain.Pg->DataDir, path::Join(root, "pgdata"));
  EXPECT_EQ(plain.Pg->SetupLogFile, path::Join(root, "logs", "postgres-setup.log"));

  EXPECT_FALSE(BuildShellPaths(root, runtime, {{"DATABASE_URL", "postgresql://x"}}, false).Pg.has_value());
  EXPECT_FALSE(BuildShellPaths(root, runtime, {}, true).Pg.has_value());
  // Present but empty is the same as absent, unlike the named database two lines up.
  EXPECT_TRUE(BuildShellPaths(root, runtime, {{"DATABASE_URL", ""}}, false).Pg.has_value());
  // Both settings are given: the data folder wins over the database address and is used as it
  // stands.
  const ShellPaths data =
      BuildShellPaths(root, runtime, {{"DATABASE_URL", "x"}, {"BUNDLED_PG_DATA", "/d/pg"}}, false);
  ASSERT_TRUE(data.Pg.has_value());
  EXPECT_EQ(data.Pg->DataDir, "/d/pg");

  // An override without its programs falls back to the runtime's, with a warning.
  const std::string bundle = path::Join(dir.Path(), "bundle");
  EXPECT_EQ(BuildShellPaths(root, runtime, {{"BUNDLED_PG_DIR", bundle}}, false).Pg->BinDir,
            path::Join(runtime, "pgsql", "bin"));
  // No program folder is passed, so the warning ends in "no PostgreSQL". The program's name is
  // taken from PgProgram to carry the platform's suffix.
  EXPECT_THAT(CheckPgSettings({{"BUNDLED_PG_DIR", bundle}}, std::nullopt),
              ElementsAre("BUNDLED_PG_DIR=" + bundle + " in .env has no bin/" +
                          path::Base(PgProgram("/x", "postgres")) + "; using no PostgreSQL instead"));
  Must(os::MkdirAll(path::Join(bundle, "bin")));
  // An empty file will do, because the override is tested for a file named postgres and never run.
  Must(os::WriteFile(PgProgram(path::Join(bundle, "bin"), "postgres"), ""));
  EXPECT_EQ(BuildShellPaths(root, runtime, {{"BUNDLED_PG_DIR", bundle}}, false).Pg->BinDir,
            path::Join(bundle, "bin"));
  EXPECT_THAT(CheckPgSettings({{"BUNDLED_PG_DIR", bundle}}, std::nullopt), IsEmpty());
}

TEST(StartupPathsTest, ChecksTheDataFolderSetting) {
  const qv::test::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  // Neither "new" nor "pg" exists; the check climbs to the temporary folder, which is writable,
  // and has nothing to report.
  EXPECT_THAT(CheckPgSettings({{"BUNDLED_PG_DATA", path::Join(dir.Path(), "new", "pg")}}, std::nullopt),
              IsEmpty());
  // The climb from "pg" stops at its parent, a plain file, and the warning names that parent as
  // the obstacle.
  EXPECT_THAT(CheckPgSettings({{"BUNDLED_PG_DATA", path::Join(file, "pg")}}, std::nullopt),
              ElementsAre("BUNDLED_PG_DATA=" + path::Join(file, "pg") + " in .env: " + file +
                          " is a file, not a folder"));
}

TEST(StartupChildEnvTest, BuildsTheChildrensVariables) {
  const ShellPaths paths = BuildShellPaths("/r", "/rt", {}, false);
  const std::string_view separator = os::kWindows ? ";" : ":";
  const std::string runtime_bin = path::Join("/rt", "bin");
  const EnvValues values{{"LOG_DIR", ""}, {"LISTEN_HOST", "  0.0.0.0  "}, {"DATABASE_URL", ""}};
  // Release values that compete with the shell's own: the port and the worktree folder must lose,
  // while NODE_ENV must come through.
  const EnvValues release{{"WEB_PORT", "9999"}, {"NODE_ENV", "development"}, {"WORKTREE_DIR", "/elsewhere"}};
  const std::optional<EnvValues> cluster = EnvValues{{"PGPORT", "5432"}, {"DATABASE_URL", "postgresql://c"}};
  const EnvValues env = BuildChildEnv(
      {.Paths = paths,
       .Values = values,
       .Release = release,
       .Cluster = cluster,
       .WebPort = 3200,
       .WorkerPort = 8000,
       .LocalSttPort = 8790,
       .Path = Join(std::vector<std::string>{"/usr/bin", "", runtime_bin, "/usr/bin"}, separator)});
  EXPECT_EQ(env.at("WEB_PORT"), "3200");
  EXPECT_EQ(env.at("NODE_ENV"), "development");
  EXPECT_EQ(env.at("WORKTREE_DIR"), path::Join("/r", "worktrees"));
  // An empty setting is left out of the children's variables, not handed on as an empty string.
  EXPECT_FALSE(env.contains("LOG_DIR"));
  EXPECT_EQ(env.at("LISTEN_HOST"), "0.0.0.0");
  EXPECT_FALSE(env.contains("WEB_HOST"));
  EXPECT_EQ(env.at("DATABASE_URL"), "postgresql://c");
  EXPECT_EQ(env.at("DICTATION_STT_URL"), "http://127.0.0.1:8790/v1");
  // The runtime's folders come first; the empty entry, the second "/usr/bin" and the later copy of
  // the runtime's bin are gone.
  EXPECT_EQ(env.at("PATH"),
            Join(std::vector<std::string>{path::Join("/rt", "node"), runtime_bin, "/usr/bin"}, separator));
  EXPECT_EQ(env.at("QUORVANTELISK_WORKER_HANDOVER"), path::Join("/r", "run", "worker_handover"));

  // A host of spaces only becomes the loopback address. The user's own DATABASE_URL keeps the
  // cluster's address out, and is itself not passed on.
  const EnvValues blank_hosts{{"WEB_HOST", "   "}, {"DATABASE_URL", "postgresql://own"}};
  const EnvValues other =
      BuildChildEnv({.Paths = paths, .Values = blank_hosts, .Release = {}, .Cluster = cluster});
  EXPECT_EQ(other.at("WEB_HOST"), "127.0.0.1");
  EXPECT_FALSE(other.contains("DATABASE_URL"));
  EXPECT_FALSE(other.contains("DICTATION_ENABLED"));
}

TEST(StartupChildEnvTest, LogsSecretsRedactedWithTheirKeyInItsOwnCase) {
  // The match on "api_key" ignores case, but the key is printed as it was written.
  EXPECT_EQ(ChildEnvLogText({{"A", "1"}, {"DATABASE_URL", "postgresql://u:p@h"}, {"MY_api_key", "k"}}),
            "A=1 DATABASE_URL=[redacted] MY_api_key=[redacted]");
}

}  // namespace
}  // namespace qv::startup
