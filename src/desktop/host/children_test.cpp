/*
 * Checks the commands, port messages and stops that children.cpp builds from a shell context,
 * using a temporary directory tree. Most cases only compare the built command or text and start no
 * service; the polite stop signals a real shell process, and the port case listens through a fake
 * HTTP server in this process. The fixture begins without cluster paths or a plan, and
 * PrivateCluster adds both for the database cases.
 */
#include "desktop/host/children.h"

#include <algorithm>
#include <vector>

#include "base/path.h"
#include "desktop/process/identity.h"
#include "desktop/testing.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/system.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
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
    // These entries must reach the worker and the dashboard, while the database server must not
    // see the worker's port.
    shell_.ChildEnv = {{"QUORVANTELISK_WORKER_PORT", "3201"}, {"DATABASE_URL", "postgres://127.0.0.1/x"}};
  }

  // Sets the paths and the plan together, since ChildCommand gives nothing for the database when
  // either is missing. The paths are only named; no file is made under them.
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
  // Confirms that the marker is seen first, so that its absence after ChildCommand proves that
  // building the worker's command removed it.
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
  // The script name stays relative; the working directory checked below is what makes it resolve.
  EXPECT_THAT(web->Argv,
              ElementsAre(dir_.Path("runtime/node/node") + std::string(os::kExeSuffix), "server.js"));
  EXPECT_EQ(web->WorkDir, dir_.Path("runtime/apps/web"));
  EXPECT_EQ(web->OutputLog, dir_.Path("root/logs/web.log"));
  EXPECT_EQ(web->Env->Get("DATABASE_URL"), "postgres://127.0.0.1/x");

  // Both sign with the shell's token, also one that the secrets store could not keep.
  *shell_.ApiToken.Lock() = "token-of-this-run";
  // The commands are built anew because the token is copied into the environment at the time of
  // building; the earlier ones lack it.
  EXPECT_EQ(ChildCommand(shell_, ChildKind::kWorker)->Env->Get("INTERNAL_API_TOKEN"), "token-of-this-run");
  EXPECT_EQ(ChildCommand(shell_, ChildKind::kWeb)->Env->Get("INTERNAL_API_TOKEN"), "token-of-this-run");
}

TEST_F(HostChildren, TheDatabaseServerRunsOnlyWhenThePlanStartsIt) {
  // Here both the cluster paths and the plan are missing; the loop then supplies the paths, so
  // that the kind of plan alone refuses the command.
  EXPECT_FALSE(ChildCommand(shell_, ChildKind::kDb));
  for (const supervisor::DbPlan& plan :
       {supervisor::DbPlan(supervisor::NoCluster{}), supervisor::DbPlan(supervisor::AlreadyRunning{.Pid = 7}),
        supervisor::DbPlan(supervisor::Unavailable{.Reason = "no PostgreSQL"})}) {
    PrivateCluster(plan);
    // The index tells which alternative of the plan failed.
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
  // The cluster's own bin directory must lead the search path, whose separator differs between
  // Windows and Unix.
  EXPECT_TRUE(db->Env->Get("PATH").starts_with(dir_.Path("pg/bin") + (os::kWindows ? ";" : ":")));
  EXPECT_FALSE(db->Env->Has("QUORVANTELISK_WORKER_PORT"));
}

// The worker needs its grace to hand its jobs back; the polite stop must not end it by force. Windows has no
// polite stop for a process without a window, so this is Unix alone.
using HostChildrenStopUnixTest = HostChildren;

TEST_F(HostChildrenStopUnixTest, ThePoliteStopOfTheWorkerLeavesItTimeToShutDown) {
  const desktop::test::ShellLogCapture log;
  const std::string ready = dir_.Path("ready");
  const std::string done = dir_.Path("done");
  // The ready mark is written only after the trap is set, so the signal cannot arrive while the
  // shell would still die of it. On TERM the trap takes 0.5 s, five times the 100 ms that
  // StopProcess passes on, before it writes the done mark and exits with 0. A forced end in that
  // time would leave no mark.
  auto worker =
      test::Must(os::Process::Start({.Argv = {"/bin/sh", "-c",
                                              "trap 'sleep 0.5; : > " + done + "; exit 0' TERM; : > " +
                                                  ready + "; while :; do sleep 0.05; done"}},
                                    {}));
  ASSERT_TRUE(test::Eventually([&] { return os::Exists(ready); }, std::chrono::seconds(5)));
  StopProcess(Context::Background(), shell_, ChildKind::kWorker, static_cast<uint32_t>(worker->ID()));
  // The trap writes its mark a moment before the shell exits: wait for the exit, not the mark.
  while (true) {
    // Other events are passed over until the process finishes; 5 s without any event fails the
    // test instead of hanging it.
    const os::ProcessEvent::Kind what = worker->Next(std::chrono::seconds(5)).What;
    ASSERT_NE(what, os::ProcessEvent::Kind::kTimedOut);
    if (what == os::ProcessEvent::Kind::kFinished) break;
  }
  EXPECT_TRUE(os::Exists(done));
  // The trap's own exit code; a process ended by a signal would not report 0.
  EXPECT_EQ(worker->Reap(), 0);
}

TEST_F(HostChildren, AHandedOverWorkerIsReleasedAtItsStop) {
  dir_.Write("root/run/worker_handover", "");
  shell_.WorkerPort = 1;
  // The marker sends this call to ReleaseDashboardWorker, after which the marker must be gone, or
  // the next stop would release the worker a second time.
  StopForeign(Context::Background(), shell_, ChildKind::kWorker);
  EXPECT_FALSE(HandoverRequested(shell_));

  // Without private cluster paths a database that the shell does not run is left alone.
  StopForeign(Context::Background(), shell_, ChildKind::kDb);
  EXPECT_FALSE(shell_.DbPlan.Copy());
}

// A port that another program holds is named with that program and the setting that moves it; one that is
// free, or was only just closed, is not.
TEST_F(HostChildren, APortThatAnotherProgramHoldsIsNamedWithItsSetting) {
  // Both ports can be bound, so HeldPort returns at its first test without looking up any
  // listener.
  shell_.WebPort = static_cast<uint16_t>(test::FreePort());
  shell_.WorkerPort = static_cast<uint16_t>(test::FreePort());
  EXPECT_EQ(HeldPort(Context::Background(), shell_, ChildKind::kWeb), std::nullopt);
  {
    // The inner scope bounds the holder's life: its port closes at the brace, and the last check
    // then asks about the same number.
    const test::HttpFake holder;
    shell_.WorkerPort = static_cast<uint16_t>(holder.Port());
    // The fake listens in this process, so the holder that the message names is the test program
    // itself.
    const std::optional<process::ProcessInfo> self =
        process::ProcessInfoOf(static_cast<uint32_t>(os::Getpid()));
    ASSERT_TRUE(self);
    // Where the system does not tell a socket's owner, as under Wine, the holder is only "another program".
    const std::vector<process::ProcessInfo> listeners = process::ListenersOn(holder.Port());
    const bool told = std::ranges::any_of(listeners, [](const auto& listener) { return listener.Pid != 0; });
    EXPECT_EQ(HeldPort(Context::Background(), shell_, ChildKind::kWorker),
              fmt::format("port {} that the worker needs is in use by {}: stop that program, or set "
                          "WORKER_PORT in {} to a free port, then Retry",
                          holder.Port(),
                          told ? fmt::format("{} (pid {})", self->Name, self->Pid) : "another program",
                          shell_.Paths.EnvFile));
    // The database's answer depends on the cluster paths and the plan, so a held worker port does
    // not show up in it.
    EXPECT_EQ(HeldPort(Context::Background(), shell_, ChildKind::kDb), std::nullopt);
  }
  // Whether the port can be bound at once or is still closing, nothing listens or accepts a
  // connection there, so it counts as free.
  EXPECT_EQ(HeldPort(Context::Background(), shell_, ChildKind::kWorker), std::nullopt);
}

}  // namespace
}  // namespace qv::host
