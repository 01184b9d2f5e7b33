#include "platform/config/config.h"

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/matchers.h"
#include "support/scoped_env.h"

namespace qv::config {
namespace {

using test::FailsWith;
using test::ScopedConfig;
using test::ScopedEnv;
using ::testing::FieldsAre;

TEST(ConfigTest, TheFirstLayerWithAValueWins) {
  ScopedConfig config;
  EXPECT_THAT(Resolve("PI_BIN"), FieldsAre("pi", "default"));
  EXPECT_EQ(Lookup("PI_BIN"), std::nullopt);
  EXPECT_THAT(Resolve("CLAUDE_CODE_VERSION"), FieldsAre("", "absent"));

  config.SetVault("PI_BIN", "vault");
  config.Set("PI_BIN", "");
  EXPECT_THAT(Resolve("PI_BIN"), FieldsAre("vault", "secrets store"));

  config.Set("PI_BIN", "file");
  config.SetEnv("PI_BIN", "");
  EXPECT_THAT(Resolve("PI_BIN"), FieldsAre("file", ".env file"));

  const ScopedEnv env("PI_BIN", "env");
  EXPECT_THAT(Resolve("PI_BIN"), FieldsAre("env", "environment"));
  EXPECT_EQ(Current()->PiBin, "file");
}

TEST(ConfigTest, AFailedLoadKeepsTheRecordButNotTheFileLayer) {
  const ScopedConfig config({{"MIGRATE_ON_START", "Off"}, {"WORKER_PORT", " 9000"}});
  EXPECT_FALSE(Current()->MigrateOnStart);

  config.Root().Write(".env", "WEB_PORT=x\nMIGRATE_ON_START=y\n");
  EXPECT_THAT(Load(), FailsWith(R"(MIGRATE_ON_START: "y" is not a boolean)"));
  EXPECT_EQ(Current()->WorkerPort, 9000);
  EXPECT_EQ(Get("WEB_PORT"), "x");

  const ScopedEnv env("WORKER_PORT", " 8000");
  EXPECT_THAT(Load(), FailsWith(R"(WORKER_PORT: " 8000" is not an integer)"));
}

TEST(ConfigTest, AssemblesTheDatabaseURL) {
  ScopedConfig config({{"PGHOST", "::1"}});
  EXPECT_EQ(Current()->DatabaseURL, "");
  config.Set("PGPASSWORD", "p@ss/w d");
  config.Set("PGSSLMODE", "require");
  EXPECT_EQ(Current()->DatabaseURL,
            "postgresql://quorvantelisk:p%40ss%2Fw%20d@[::1]:5432/quorvantelisk?sslmode=require");
  config.Set("DATABASE_URL", "postgresql+asyncpg://db/x");
  EXPECT_EQ(Current()->NormalizedDatabaseURL(), "postgresql://db/x");
}

TEST(ConfigTest, ExpandsFolders) {
  ScopedConfig config({{"SUB", "sub"}});
  const auto under_root = [&](std::string_view name) { return config.Root().Path(name); };
  config.SetEnv("HOME", under_root("home"));
  const std::pair<std::string_view, std::string> cases[] = {
      {" logs ", under_root("logs")},
      {"~/logs", under_root("home/logs")},
      {"~logs", under_root("~logs")},
      {"$HOME/a/../b", under_root("home/b")},
      {"$QUORVANTELISK_ROOT/${SUB}x/$UNSET/c$/d", under_root("subx/c$/d")},
      {" ", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ResolvePath(value), want) << value;

  EXPECT_EQ(Current()->LogDir, "");
  EXPECT_EQ(Current()->ArtifactDir, under_root("data/artifacts"));
  EXPECT_EQ(Current()->BareRepoDir(), under_root("worktrees/.bare"));
}

TEST(ConfigTest, ABlankListenHostGivesWay) {
  ScopedConfig config({{"WORKER_HOST", "::"}});
  config.SetEnv("LISTEN_HOST", " ");
  EXPECT_EQ(Current()->WorkerHost, "::");
  EXPECT_EQ(ListenHostFrom({}, "WORKER_HOST"), "");
  EXPECT_EQ(ListenHostFrom({{"LISTEN_HOST", " a "}, {"WEB_HOST", "b"}}, "WEB_HOST"), "a");
}

TEST(ConfigTest, TheVaultCannotEnableAdminTasks) {
  ScopedConfig config;
  config.SetVault("ADMIN_TASKS_ENABLED", "true");
  config.SetVault("MCP_WRITE_TOOLS_ENABLED", "true");
  EXPECT_FALSE(AdminTasksEnabled());
  EXPECT_TRUE(MCPWriteToolsEnabled());
  config.SetEnv("ADMIN_TASKS_ENABLED", " ON ");
  EXPECT_TRUE(AdminTasksEnabled());
}

TEST(ConfigTest, DerivesAddresses) {
  EXPECT_EQ(Settings{.WorkerHost = "::"}.SelfURL(), "http://127.0.0.1:8000");
  EXPECT_EQ(Settings{.WorkerHost = "::1"}.SelfURL(), "http://[::1]:8000");
  EXPECT_EQ(Settings{.SelfBaseURL = " http://w// "}.SelfURL(), "http://w");
  EXPECT_EQ(Settings{}.WebBaseURL(), "http://localhost:3200");
  for (const char* local : {"http://localhost:3200/", "http://127.0.0.2", "http://[::1]:1", "box:3200"}) {
    EXPECT_EQ(Settings{.WebURL = local}.DashboardLinkBase(), "") << local;
  }
  EXPECT_EQ(Settings{.WebURL = "http://box:3200/"}.DashboardLinkBase(), "http://box:3200");
  EXPECT_EQ(Settings{.DashboardURL = "http://localhost/"}.DashboardLinkBase(), "http://localhost");
}

}  // namespace
}  // namespace qv::config
