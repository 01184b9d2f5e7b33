#include "desktop/startup/setup.h"

#include <string>

#include "base/path.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::startup {
namespace {

using qv::test::Must;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// A home of its own, and a runtime folder beside it.
class StartupSetupTest : public testing::Test {
 protected:
  StartupSetupTest() {
    env_.Set("HOME", home_.Path());
    env_.Set("USERPROFILE", home_.Path());
    env_.Set("XDG_DATA_HOME", path::Join(home_.Path(), "data"));
    env_.Set("LOCALAPPDATA", path::Join(home_.Path(), "data"));
    env_.Set("PG_BIN_DIR", "");
    Must(os::MkdirAll(root_));
    Must(os::MkdirAll(path::Join(runtime_, "bin")));
    // The bundled programs, so that no search of this machine's PostgreSQL runs.
    const std::string pg_bin = path::Join(runtime_, "pgsql", "bin");
    Must(os::MkdirAll(pg_bin));
    for (const char* program : {"postgres", "initdb", "pg_ctl", "psql"})
      Must(os::WriteFile(PgProgram(pg_bin, program), ""));
  }

  std::shared_ptr<ShellContext> RunSetup() { return SetupShell(Context::Background(), app_, runtime_); }
  void WriteEnv(std::string_view text) { Must(os::WriteFile(path::Join(root_, ".env"), text)); }

  qv::test::TempDir home_;
  qv::test::ScopedEnv env_;
  std::string root_ = path::Join(home_.Path(), ".quorvantelisk");
  std::string runtime_ = path::Join(home_.Path(), "app", "runtime");
  frame::App app_{path::Join(home_.Path(), "app")};
  desktop::test::ShellLogCapture log_;
};

// The admin tool stands in as a shell script.
class StartupSetupUnixTest : public StartupSetupTest {};

TEST_F(StartupSetupTest, AFreshMachinePlansAPrivateClusterWithDefaultPorts) {
  const auto context = RunSetup();
  ASSERT_TRUE(context->Paths.Pg.has_value());
  EXPECT_EQ(context->Paths.Root, root_);
  EXPECT_EQ(context->WebPort, 3200);
  EXPECT_EQ(context->WorkerPort, 8000);
  EXPECT_EQ(context->LocalSttPort, 8790);
  EXPECT_THAT(*context->StartupNotes.Lock(), IsEmpty());
  EXPECT_EQ(context->ChildEnv.at("QUORVANTELISK_ROOT"), root_);
  EXPECT_TRUE(os::IsFile(path::Join(home_.Path(), "data", "Quorvantelisk", "installed.json")));
  EXPECT_TRUE(
      log_.Contains("[Shell] state root " + root_ + ", runtime " + runtime_ + ", native install: false"));
}

TEST_F(StartupSetupTest, EnvWarningsBecomeOneNote) {
  WriteEnv("WEB_PORT=0\nnot a pair\nDICTATION_ON_DEVICE=OFF\n");
  const auto context = RunSetup();
  const std::string env_file = path::Join(root_, ".env");
  const std::string first = env_file + " line 2 is not KEY=value; ignored";
  const std::string second = "WEB_PORT=0 in .env is not a port (1-65535); using 3200";
  EXPECT_THAT(*context->StartupNotes.Lock(),
              ElementsAre(Pair("env", "Some settings were not applied: " + first + "; " + second + ".")));
  EXPECT_TRUE(log_.Contains("[Shell] .env: " + first));
  EXPECT_TRUE(log_.Contains("[Shell] .env: " + second));
  EXPECT_FALSE(context->LocalSttPort.has_value());
}

TEST_F(StartupSetupTest, ADatabaseInEnvMeansNoCluster) {
  WriteEnv("DATABASE_URL=postgresql://u:p@127.0.0.1:1/db\n");
  const auto context = RunSetup();
  EXPECT_FALSE(context->Paths.Pg.has_value());
  EXPECT_FALSE(context->PgProblem.has_value());
  EXPECT_FALSE(context->ChildEnv.contains("DATABASE_URL"));
  EXPECT_FALSE(log_.Contains("p@127"));
}

TEST_F(StartupSetupUnixTest, TheSecretsStoreIsAskedOnlyWithAVaultFile) {
  const std::string admin = path::Join(runtime_, "bin", "quorvantelisk-admin");
  const std::string calls = path::Join(home_.Path(), "calls");
  Must(os::WriteFile(admin, "#!/bin/sh\necho \"$*\" >> " + calls + "\necho 'postgresql://u:p@h/db'\n", 0755));
  EXPECT_TRUE(RunSetup()->Paths.Pg.has_value());
  EXPECT_FALSE(os::Exists(calls));

  Must(os::WriteFile(path::Join(root_, "vault.json.enc"), "x"));
  const auto context = RunSetup();
  EXPECT_FALSE(context->Paths.Pg.has_value());
  EXPECT_EQ(Must(os::ReadFile(calls)), "vault get global/DATABASE_URL --reveal\n");
  EXPECT_TRUE(log_.Contains(
      "[Shell] DATABASE_URL is in the secrets store: using that database, not a private cluster"));
}

TEST(StartupSttPortTest, FollowsTheDictationSettings) {
  struct Case {
    EnvValues Values;
    std::optional<uint16_t> Port;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 8790},
           {{{"DICTATION_ON_DEVICE", " Off "}}, std::nullopt},
           {{{"DICTATION_ON_DEVICE", "yes"}, {"DICTATION_LOCAL_PORT", "+9000"}}, 9000},
           {{{"DICTATION_LOCAL_PORT", "70000"}}, 8790},
           {{{"DICTATION_LOCAL_PORT", "x"}}, 8790},
           {{{"DICTATION_LOCAL_PORT", "0"}}, 0},
           {{{"DICTATION_STT_URL", "  "}}, 8790},
           {{{"DICTATION_STT_URL", "https://stt.example/v1"}}, std::nullopt},
           // The shell's own service, as the console's dictation offer writes it, keeps it on.
           {{{"DICTATION_STT_URL", "http://127.0.0.1:8790/v1"}}, 8790},
           {{{"DICTATION_STT_URL", "http://127.0.0.1:9001/v1"}, {"DICTATION_LOCAL_PORT", "9001"}}, 9001},
           {{{"DICTATION_STT_URL", "http://127.0.0.1:9001/v1"}}, std::nullopt},
       }) {
    EXPECT_EQ(LocalSttPort(c.Values), c.Port) << testing::PrintToString(c.Values);
  }
}

}  // namespace
}  // namespace qv::startup
