#include "desktop/host/children.h"

#include "base/path.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using supervisor::ChildKind;
using testing::ElementsAre;

class HostChildren : public testing::Test {
 protected:
  HostChildren() {
    shell_.Paths = {.Home = dir_.Path(),
                    .Runtime = dir_.Path("runtime"),
                    .Root = dir_.Path("root"),
                    .EnvFile = dir_.Path("root/.env"),
                    .RunDir = dir_.Mkdir("root/run"),
                    .LogsDir = dir_.Path("root/logs")};
    shell_.ChildEnv = {{"QUORVANTELISK_WORKER_PORT", "3201"}, {"DATABASE_URL", "postgres://127.0.0.1/x"}};
  }

  void PrivateCluster(supervisor::DbPlan plan) {
    shell_.Paths.Pg = startup::PgPaths{.BinDir = dir_.Path("pg/bin"),
                                       .DataDir = dir_.Path("root/pgdata"),
                                       .EnvFile = dir_.Path("root/postgres.env"),
                                       .LogFile = dir_.Path("root/logs/postgres.log")};
    *shell_.DbPlan.Lock() = std::move(plan);
  }

  test::TempDir dir_;
  startup::ShellContext shell_;
};

TEST_F(HostChildren, TheServicesRunFromTheRuntimeWithTheChildrensEnvironment) {
  const std::string marker = dir_.Write("root/run/worker_handover", "");
  ASSERT_TRUE(HandoverRequested(shell_));
  const std::optional<process::ShellCommand> worker = ChildCommand(shell_, ChildKind::kWorker);
  ASSERT_TRUE(worker);
  EXPECT_FALSE(HandoverRequested(shell_));
  EXPECT_THAT(worker->Argv,
              ElementsAre(dir_.Path("runtime/bin/quorvantelisk-worker") + std::string(os::kExeSuffix)));
  EXPECT_EQ(worker->WorkDir, dir_.Path("root"));
  EXPECT_EQ(worker->OutputLog, dir_.Path("root/logs/worker.log"));
  ASSERT_TRUE(worker->Env);
  EXPECT_EQ(worker->Env->Get("QUORVANTELISK_WORKER_PORT"), "3201");
  EXPECT_EQ(worker->Env->Get("DATABASE_URL"), "postgres://127.0.0.1/x");

  const std::optional<process::ShellCommand> web = ChildCommand(shell_, ChildKind::kWeb);
  ASSERT_TRUE(web);
  EXPECT_THAT(web->Argv,
              ElementsAre(dir_.Path("runtime/node/node") + std::string(os::kExeSuffix), "server.js"));
  EXPECT_EQ(web->WorkDir, dir_.Path("runtime/apps/web"));
  EXPECT_EQ(web->OutputLog, dir_.Path("root/logs/web.log"));
  EXPECT_EQ(web->Env->Get("DATABASE_URL"), "postgres://127.0.0.1/x");
}

TEST_F(HostChildren, TheDatabaseServerRunsOnlyWhenThePlanStartsIt) {
  EXPECT_FALSE(ChildCommand(shell_, ChildKind::kDb));
  for (const supervisor::DbPlan& plan :
       {supervisor::DbPlan(supervisor::NoCluster{}), supervisor::DbPlan(supervisor::AlreadyRunning{.Pid = 7}),
        supervisor::DbPlan(supervisor::Unavailable{.Reason = "no PostgreSQL"})}) {
    PrivateCluster(plan);
    EXPECT_FALSE(ChildCommand(shell_, ChildKind::kDb)) << plan.index();
  }
  PrivateCluster(supervisor::StartCluster{.Fresh = true});
  const std::optional<process::ShellCommand> db = ChildCommand(shell_, ChildKind::kDb);
  ASSERT_TRUE(db);
  EXPECT_THAT(db->Argv, ElementsAre(dir_.Path("pg/bin/postgres") + std::string(os::kExeSuffix), "-D",
                                    dir_.Path("root/pgdata")));
  EXPECT_EQ(db->WorkDir, dir_.Path("pg/bin"));
  EXPECT_EQ(db->OutputLog, dir_.Path("root/logs/postgres.log"));
  EXPECT_EQ(db->Env->Get("LC_ALL"), "C");
  EXPECT_TRUE(db->Env->Get("PATH").starts_with(dir_.Path("pg/bin") + (os::kWindows ? ";" : ":")));
  EXPECT_FALSE(db->Env->Has("QUORVANTELISK_WORKER_PORT"));
}

TEST_F(HostChildren, AHandedOverWorkerIsReleasedAtItsStop) {
  dir_.Write("root/run/worker_handover", "");
  shell_.WorkerPort = 1;
  StopForeign(Context::Background(), shell_, ChildKind::kWorker);
  EXPECT_FALSE(HandoverRequested(shell_));

  // Without private cluster paths a database that the shell does not run is left alone.
  StopForeign(Context::Background(), shell_, ChildKind::kDb);
  EXPECT_FALSE(shell_.DbPlan.Copy());
}

}  // namespace
}  // namespace qv::host
