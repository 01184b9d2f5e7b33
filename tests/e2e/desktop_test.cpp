#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_table.h"
#include "os/socket.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "support/answering_server.h"
#include "support/daemon.h"
#include "support/desktop_shell.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// The shell beside a runtime of scripted services, with a home and a database of its own settings.
class DesktopShell {
 public:
  DesktopShell() {
    InstallDesktopProgram(dir_);
    const std::string server = dir_.Write("app/runtime/serve.py", kAnsweringServer);
    dir_.Write("app/runtime/bin/quorvantelisk-worker",
               "#!/bin/sh\nexec python3 " + server + " \"$WORKER_PORT\"\n", 0755);
    dir_.Write("app/runtime/bin/quorvantelisk-admin", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("app/runtime/node/node", "#!/bin/sh\nexec python3 " + server + " \"$WEB_PORT\"\n", 0755);
    dir_.Mkdir("app/runtime/apps/web");
    dir_.Write("home/.quorvantelisk/.env", ConsoleDatabaseEnv(web_port_, worker_port_));
  }

  int WebPort() const { return web_port_; }
  int WorkerPort() const { return worker_port_; }

  std::unique_ptr<Daemon> Start() const {
    return std::make_unique<Daemon>(
        os::Command{.Argv = {dir_.Path("app/quorvantelisk-desktop")},
                    .WorkDir = dir_.Path(),
                    .Env = std::vector<std::string>{"HOME=" + dir_.Path("home"), "PATH=/usr/bin:/bin"}});
  }

  std::string Log() const {
    return os::ReadFile(dir_.Path("home/.quorvantelisk/logs/desktop.log")).value_or("");
  }

  // The worker's and the dashboard's pids once both are recorded.
  std::vector<proc::Pid> Children() const {
    std::vector<proc::Pid> pids;
    EXPECT_TRUE(Eventually([&] {
      pids.clear();
      for (const auto& [kind, pid] :
           RecordedChildren(os::ReadFile(dir_.Path("home/.quorvantelisk/run/children.lock")).value_or(""))) {
        if (kind == "worker" || kind == "web") pids.push_back(pid);
      }
      return pids.size() == 2;
    }));
    return pids;
  }

  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  int web_port_ = FreePort();
  int worker_port_ = FreePort();
};

TEST(DesktopSupervisorUnixTest, AStoppedShellStopsItsServicesAndAKilledOneLeavesNone) {
  const DesktopShell shell;
  {
    const std::unique_ptr<Daemon> running = shell.Start();
    const std::vector<proc::Pid> children = shell.Children();
    ASSERT_EQ(children.size(), 2u) << shell.Log();
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
    EXPECT_THAT(shell.Log(), testing::HasSubstr("[Supervisor] Stopped"));
    for (const proc::Pid pid : children) EXPECT_FALSE(proc::Alive(pid)) << pid;
    EXPECT_FALSE(shell.Dir().Exists("home/.quorvantelisk/run/children.lock"));
  }
  {
    const std::unique_ptr<Daemon> running = shell.Start();
    const std::vector<proc::Pid> children = shell.Children();
    ASSERT_EQ(children.size(), 2u) << shell.Log();
    running->Signal("KILL");
    running->Wait();
    for (const proc::Pid pid : children) {
      EXPECT_TRUE(Eventually([&] { return !proc::Alive(pid); }, 20s)) << pid;
    }
  }
}

bool Gone(proc::Pid pid) {
  return Eventually([&] { return !proc::Alive(pid); }, 30s);
}

TEST(DesktopOwnServicesUnixTest, BootsStopsAndReclaimsItsOwnServices) {
  const DesktopOwnServices shell;
  // A worker that misses its start's deadline, as on a busy machine, is taken for unavailable until a probe
  // finds it answering; until then its exit is not one of the pair's.
  const auto worker_answers = [&] {
    return Eventually(
        [&] {
          const std::string log = shell.Log();
          return DesktopOwnServices::Count(log, "[Supervisor] The worker answers now") >=
                 DesktopOwnServices::Count(log, "[Supervisor] The worker is unavailable");
        },
        180s);
  };
  // The folder of an older layout, with settings of its own and a note.
  shell.Give("desktop/.env", "DESKTOP_ONLY=1\n");
  shell.Give("desktop/notes/a.txt", "from the older layout");
  std::map<std::string, proc::Pid> children;
  {
    // A first start makes the cluster, the database, the extension and the token, applies the schema and
    // brings the services up in order; the window comes in by its ticket.
    const std::unique_ptr<Daemon> running = shell.Start();
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << running->Output();
    children = shell.Children();
    ASSERT_EQ(children.size(), 3u) << shell.Log();
    const std::string log = shell.Log();
    for (const std::string_view step :
         {"[Db] initdb: ", "[Db] create the quorvantelisk database: ", "[Db] enable pgvector: ",
          "[Shell] migrate: Applied", "[Supervisor] Started the db", "[Supervisor] Started the worker",
          "[Supervisor] Started the web", "[Supervisor] Running"}) {
      EXPECT_THAT(log, testing::HasSubstr(step));
    }
    EXPECT_LT(log.find("Started the db"), log.find("migrate: Applied")) << log;
    EXPECT_LT(log.find("migrate: Applied"), log.find("Started the worker")) << log;
    EXPECT_LT(log.find("Started the worker"), log.find("Started the web"));
    EXPECT_TRUE(Eventually([&] {
      return shell.Read("logs/web.log").find("signed in the desktop window") != std::string::npos;
    })) << shell.Read("logs/web.log");
    // The worker serves on the new database, and the queue that the updater paused is resumed once.
    const auto ready = httpx::Client(15s).Do(
        Context::Background(), httpx::Get(fmt::format("http://127.0.0.1:{}/ready", shell.WorkerPort())));
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->Status, 200) << ready->Body;
    EXPECT_TRUE(Eventually([&] { return !os::Exists(shell.Root("run/paused_by_updater")); }));
    EXPECT_TRUE(shell.Logged(*running, "[Queue] Resumed the queue the updater had paused"));

    // The older layout moved into the root, with a journal and the backups of both .env files.
    EXPECT_THAT(shell.Read(".env"), testing::HasSubstr("\nDESKTOP_ONLY=1\n"));
    EXPECT_EQ(shell.Read("notes/a.txt"), "from the older layout");
    EXPECT_THAT(shell.Read("logs/migration.log"), testing::HasSubstr("desktop: merged "));
    size_t backups = 0;
    for (const os::DirEntry& entry : Must(os::ReadDir(shell.Root())))
      backups += entry.Name.starts_with(".env.") && entry.Name.find(".bak-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(backups, 2u);

    // Secrets stay in owner-only files and out of every log.
    for (const std::string_view file : {"postgres.env", "vault.json.enc", "vault.key"}) {
      EXPECT_EQ(Must(os::Stat(shell.Root(file))).Perm & 0077, 0) << file;
    }
    std::string password;
    for (const std::string_view line : Split(shell.Read("postgres.env"), "\n")) {
      if (line.starts_with("PGPASSWORD=")) password = std::string(line.substr(11));
    }
    const std::string token = shell.Token();  // Empty when the admin tool cannot read it.
    ASSERT_GE(password.size(), 16u);
    ASSERT_GE(token.size(), 32u);
    EXPECT_THAT(shell.AllLogs(*running), testing::Not(testing::HasSubstr(password)));
    EXPECT_THAT(shell.AllLogs(*running), testing::Not(testing::HasSubstr(token)));

    // A worker that dies takes the dashboard with it and both come back, while the database runs on.
    ASSERT_TRUE(worker_answers()) << shell.Log();
    Must(proc::KillPid(children.at("worker")));
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 1)) << shell.Log();
    EXPECT_THAT(shell.Log(),
                testing::HasSubstr("[Supervisor] The worker exited (code None); restarting the pair"));
    const std::map<std::string, proc::Pid> again = shell.Children();
    ASSERT_EQ(again.size(), 3u) << shell.Log();
    EXPECT_EQ(again.at("db"), children.at("db"));
    EXPECT_NE(again.at("worker"), children.at("worker"));
    EXPECT_TRUE(Gone(children.at("web")));
    children = again;

    // A stop ends web, worker and database in that order and forgets them.
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
    const std::string stopped = shell.Log();
    const size_t web = stopped.rfind(fmt::format("Terminated process tree of pid {}", children.at("web")));
    const size_t worker =
        stopped.rfind(fmt::format("Terminated process tree of pid {}", children.at("worker")));
    const size_t db = stopped.rfind("[Db] pg_ctl stop: ");
    ASSERT_NE(web, std::string::npos) << stopped;
    EXPECT_LT(web, worker);
    EXPECT_LT(worker, db);
    EXPECT_THAT(stopped, testing::HasSubstr("[Supervisor] Stopped"));
    for (const auto& [kind, pid] : children) EXPECT_TRUE(Gone(pid)) << kind;
    EXPECT_FALSE(os::Exists(shell.Root("run/children.lock")));
  }
  {
    // A second start reuses the cluster and its database; a killed shell leaves no child behind.
    const size_t initdb = DesktopOwnServices::Count(shell.Log(), "[Db] initdb: ");
    const size_t created = DesktopOwnServices::Count(shell.Log(), "[Db] create the quorvantelisk database");
    const std::unique_ptr<Daemon> running = shell.Start();
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 2)) << running->Output();
    EXPECT_EQ(DesktopOwnServices::Count(shell.Log(), "[Db] initdb: "), initdb);
    EXPECT_EQ(DesktopOwnServices::Count(shell.Log(), "[Db] create the quorvantelisk database"), created);
    children = shell.Children();
    ASSERT_EQ(children.size(), 3u) << shell.Log();

    // A worker that exits on the dashboard's request is handed over: the dashboard keeps running.
    ASSERT_TRUE(worker_answers()) << shell.Log();
    Must(os::WriteFile(shell.Root("run/worker_handover"), ""));
    Must(proc::KillPid(children.at("worker")));
    EXPECT_TRUE(shell.Logged(
        *running, "[Supervisor] The worker exited (code None) on the dashboard's request; handing it over"));
    EXPECT_TRUE(
        Eventually([&] { return shell.Read("run/children.lock").find("worker ") == std::string::npos; }));
    EXPECT_TRUE(proc::Alive(children.at("web")));

    running->Signal("KILL");
    running->Wait();
    for (const auto& [kind, pid] : children) EXPECT_TRUE(Gone(pid)) << kind;
    EXPECT_TRUE(os::Exists(shell.Root("run/children.lock")));
  }
  {
    // The next start, after the killed one, boots again with children of its own.
    const std::unique_ptr<Daemon> running = shell.Start();
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 3)) << running->Output();
    const std::map<std::string, proc::Pid> next = shell.Children();
    ASSERT_EQ(next.size(), 3u) << shell.Log();
    EXPECT_NE(next.at("web"), children.at("web"));
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
  }
}

// A shell that has ended writes no more: a wait for a line of its log ends with it and says how it ended.
TEST(DesktopOwnServicesUnixTest, AWaitForALineOfTheLogEndsWithTheShell) {
  const DesktopOwnServices shell;
  const std::unique_ptr<Daemon> running = shell.Start();
  running->Signal("KILL");
  EXPECT_EQ(running->Wait(), -1);
  const testing::AssertionResult logged = shell.Logged(*running, "[Supervisor] Running");
  EXPECT_FALSE(logged);
  EXPECT_THAT(logged.message(), testing::HasSubstr("the shell ended by signal 9"));
}

TEST(DesktopOwnServicesUnixTest, ASchemaFromANewerBuildStopsEverythingWithTheRefusal) {
  const DesktopOwnServices shell;
  const std::unique_ptr<Daemon> running = shell.Start();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << running->Output();
  const std::map<std::string, proc::Pid> children = shell.Children();
  ASSERT_EQ(children.size(), 3u) << shell.Log();

  // A newer build applied a migration that this one does not know; the next schema step, after a pair
  // restart, finds it.
  proc::Env connection{{"PATH", "/usr/bin:/bin"}, {"PGHOST", "127.0.0.1"}};
  for (const std::string_view line : Split(shell.Read("postgres.env"), "\n")) {
    const size_t equals = line.find('=');
    if (line.starts_with("PG") && equals != std::string_view::npos) {
      connection.Set(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
  }
  const char* pg = std::getenv("PG_BIN_DIR");
  ASSERT_NE(pg, nullptr);
  const proc::Output inserted = Must(proc::Run(
      Context::Background(),
      {path::Join(pg, "psql"), "-d", "quorvantelisk", "-v", "ON_ERROR_STOP=1", "-c",
       "INSERT INTO schema_migrations (filename, sha256) VALUES ('999_from_a_newer_build.sql', 'f00d')"},
      {.Env = connection}));
  ASSERT_EQ(inserted.ExitCode, 0) << inserted.Stderr;
  Must(proc::KillPid(children.at("worker")));

  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Refused")) << shell.Log();
  EXPECT_THAT(shell.Log(), testing::HasSubstr("The database was updated by a newer Quorvantelisk"));
  EXPECT_THAT(shell.Log(), testing::HasSubstr("999_from_a_newer_build.sql"));
  for (const auto& [kind, pid] : children) EXPECT_TRUE(Gone(pid)) << kind;
  EXPECT_TRUE(running->Running());
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
}

TEST(DesktopSupervisorUnixTest, WaitsForANativeLaunchersDashboardAndAttachesToIt) {
  const DesktopShell shell;
  const std::unique_ptr<os::Process> launcher =
      Must(os::Process::Start({.Argv = {"sh", "-c", "sleep 300"}}, {}));
  shell.Dir().Write("home/.quorvantelisk/run/children.lock",
                    fmt::format("# owner native {}\n", launcher->ID()));
  const std::string server = shell.Dir().Write("other_dashboard.py", kAnsweringServer);

  const std::unique_ptr<Daemon> running = shell.Start();
  const std::string waiting =
      fmt::format("[Shell] the native launcher (pid {}) runs the services; waiting for its dashboard on {}",
                  launcher->ID(), shell.WebPort());
  ASSERT_TRUE(Eventually([&] { return shell.Log().find(waiting) != std::string::npos; })) << shell.Log();
  const Daemon dashboard(os::Command{.Argv = {"/usr/bin/python3", server, std::to_string(shell.WebPort())},
                                     .Env = std::vector<std::string>{}});
  ASSERT_TRUE(Eventually([&] { return shell.Log().find("[Supervisor] Attached") != std::string::npos; }))
      << shell.Log();
  EXPECT_THAT(shell.Log(), testing::HasSubstr(fmt::format(
                               "[Shell] A dashboard already answers on {}: attach mode", shell.WebPort())));
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  // The window opens that dashboard.
  EXPECT_TRUE(Eventually([&] {
    return dashboard.Output().find("GET /\n") != std::string::npos ||
           dashboard.Output().find("GET /api/auth/desktop") != std::string::npos;
  })) << dashboard.Output();

  // What the shell did not start, it leaves running.
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
  EXPECT_TRUE(dashboard.Running());
  EXPECT_TRUE(proc::Alive(launcher->ID()));
  launcher->Kill();
}

TEST(DesktopSupervisorUnixTest, AWorkerOfAnEarlierRunIsStoppedBeforeOursStarts) {
  const DesktopShell shell;
  // A worker by its program's name that holds the worker's port and refuses to be released.
  const std::string earlier = shell.Dir().Path("earlier/quorvantelisk-worker");
  Must(os::MkdirAll(path::Dir(earlier)));
  Must(os::CopyFileTo(Must(os::RealPath("/usr/bin/python3")), earlier));
  Must(os::Chmod(earlier, 0755));
  const std::string server = shell.Dir().Write("earlier/serve.py", kAnsweringServer);
  const Daemon old(os::Command{.Argv = {earlier, server, std::to_string(shell.WorkerPort())},
                               .Env = std::vector<std::string>{}});
  ASSERT_TRUE(
      Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(shell.WorkerPort())); }));

  const std::unique_ptr<Daemon> running = shell.Start();
  const std::vector<proc::Pid> children = shell.Children();
  ASSERT_EQ(children.size(), 2u) << shell.Log();
  EXPECT_THAT(shell.Log(),
              testing::HasSubstr(
                  fmt::format("[Shell] A worker from an earlier run still holds port {}; stopping it so ours "
                              "starts with normal rights",
                              shell.WorkerPort())));
  EXPECT_TRUE(Eventually([&] { return !old.Running(); }));
  EXPECT_TRUE(Eventually([&] { return shell.Log().find("[Supervisor] Running") != std::string::npos; }))
      << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
}

// A cluster that cannot be made leaves no half of one, and the shell goes on without its database: the
// worker and the dashboard run, the latter with a token for the run, since the vault makes no key without
// its database.
TEST(DesktopOwnServicesUnixTest, AClusterThatCannotBeMadeLeavesNothingAndTheShellGoesOn) {
  {
    const DesktopOwnServices shell;
    shell.Give("pgdata/stray.txt", "not a cluster");
    const std::unique_ptr<Daemon> running = shell.Start();
    EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
    EXPECT_THAT(shell.Log(), testing::HasSubstr(fmt::format(
                                 "[Shell] Starting without a private database: {} is not empty and holds no "
                                 "PostgreSQL cluster — move it aside",
                                 shell.Root("pgdata"))));
    EXPECT_EQ(shell.Read("pgdata/stray.txt"), "not a cluster");
    EXPECT_FALSE(os::Exists(shell.Root("postgres.env")));
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
  }
  {
    // PostgreSQL's programs, but an initdb that fails.
    const DesktopOwnServices shell;
    const std::string bin =
        shell.PgProgramsBut("initdb", "#!/bin/sh\necho 'initdb: out of disk space' >&2\nexit 1\n");
    const std::unique_ptr<Daemon> running = shell.Start(bin);
    EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Started the worker")) << shell.Log();
    EXPECT_THAT(shell.Log(), testing::HasSubstr("[Shell] Starting without a private database: "));
    EXPECT_THAT(shell.Read("logs/postgres-setup.log"), testing::HasSubstr("initdb: out of disk space"));
    for (const std::string_view left : {"pgdata", "postgres.env", "postgres.pw.tmp"}) {
      EXPECT_FALSE(os::Exists(shell.Root(left))) << left;
    }
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
  }
}

// A database server that does not come up skips the schema step, which makes the token otherwise: the shell
// makes it anyway, so that the dashboard starts, signs the window in and the boot ends running.
TEST(DesktopOwnServicesUnixTest, ADatabaseThatDoesNotStartLeavesTheDashboardItsToken) {
  const DesktopOwnServices shell;
  // It tells its version, and fails to serve.
  const std::string bin = shell.PgProgramsBut(
      "postgres", fmt::format("#!/bin/sh\n[ \"$1\" = -V ] && exec {} \"$@\"\n"
                              "echo 'FATAL: could not create any TCP/IP sockets' >&2\nexit 1\n",
                              path::Join(os::Getenv("PG_BIN_DIR"), "postgres")));
  const std::unique_ptr<Daemon> running = shell.Start(bin);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
  EXPECT_THAT(shell.Log(), testing::HasSubstr("Skipping the schema step: the database is unavailable"));
  // A first start has no vault key, which is made only with the database: the token serves this run.
  EXPECT_THAT(shell.Log(),
              testing::HasSubstr("[Shell] The secrets store could not keep a new INTERNAL_API_TOKEN"));
  EXPECT_TRUE(Eventually([&] {
    return shell.Read("logs/web.log").find("signed in the desktop window") != std::string::npos;
  })) << shell.Read("logs/web.log");
  EXPECT_THAT(shell.Read("logs/web.log"), testing::Not(testing::HasSubstr("INTERNAL_API_TOKEN")));
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
}

// A stop may come at any moment of a start, also while the database server has not yet written its
// postmaster.pid: the cluster always shuts down cleanly, so that no later start has to recover it. The server
// is held before its lock file by a configuration file that it cannot read until the test says so.
//
// The log is that of a shell that has run a while, so that it moves to its next file during these starts.
TEST(DesktopOwnServicesUnixTest, AStopAtAnyPointOfTheStartLeavesTheClusterShutDownCleanly) {
  const DesktopOwnServices shell;
  shell.Give("logs/desktop.log", std::string(30'000, '.') + "\n");
  {
    const std::unique_ptr<Daemon> first = shell.Start();
    ASSERT_TRUE(shell.Logged(*first, "[Supervisor] Running")) << first->Output();
    first->Signal("TERM");
    ASSERT_EQ(first->Wait(), 0);
  }
  const std::string conf = shell.Root("pgdata/postgresql.conf");
  const std::string plain = shell.Read("pgdata/postgresql.conf");
  const std::string fifo = path::Join(shell.Scratch("held"), "more.conf");
  Must(os::MkdirAll(path::Dir(fifo)));
  Must(os::Chmod(path::Dir(fifo), 0755));
  ASSERT_EQ(Must(proc::Run(Context::Background(), {"/usr/bin/mkfifo", "-m", "0666", fifo})).ExitCode, 0);

  struct Point {
    std::string_view Name;
    // The line of desktop.log after which the stop comes.
    std::string_view Line;
    bool HeldBeforeItsLock = false;
  };
  for (const Point& point :
       {Point{.Name = "before the server's lock file",
              .Line = "[Supervisor] Started the db",
              .HeldBeforeItsLock = true},
        Point{.Name = "the server just started", .Line = "[Supervisor] Started the db"},
        Point{.Name = "the schema step", .Line = "[Supervisor] Starting \u00b7 migrating"},
        Point{.Name = "the worker", .Line = "[Supervisor] Starting \u00b7 worker"},
        Point{.Name = "the dashboard", .Line = "[Supervisor] Starting \u00b7 web"},
        Point{.Name = "running", .Line = "[Supervisor] Running"}}) {
    SCOPED_TRACE(point.Name);
    Must(os::WriteFile(
        conf, point.HeldBeforeItsLock ? fmt::format("{}include_if_exists = '{}'\n", plain, fifo) : plain));
    const size_t seen = DesktopOwnServices::Count(shell.Log(), point.Line);
    const size_t desktop_log = shell.Log().size();
    const size_t postgres_log = shell.Read("logs/postgres.log").size();
    const std::unique_ptr<Daemon> running = shell.Start();
    ASSERT_TRUE(shell.Logged(*running, point.Line, seen)) << shell.AllLogs(*running);
    running->Signal("TERM");
    if (point.HeldBeforeItsLock) {
      EXPECT_FALSE(os::Exists(shell.Root("pgdata/postmaster.pid")));
      // The stop has asked the server while it was held; now it may read its configuration, which it does
      // twice, and start.
      std::this_thread::sleep_for(1s);
      const Daemon release(
          os::Command{.Argv = {"/bin/sh", "-c", fmt::format("while :; do : > '{}'; done", fifo)},
                      .EndsWithParent = true});
      EXPECT_EQ(running->Wait(), 0) << shell.Log();
    }
    EXPECT_EQ(running->Wait(), 0) << shell.Log();
    EXPECT_THAT(shell.Log().substr(desktop_log), testing::Not(testing::HasSubstr("ignored the stop")));
    EXPECT_FALSE(os::Exists(shell.Root("pgdata/postmaster.pid")));
    const std::string server = shell.Read("logs/postgres.log").substr(postgres_log);
    EXPECT_THAT(server, testing::Not(testing::HasSubstr("not properly shut down"))) << server;
    EXPECT_THAT(server, testing::Not(testing::HasSubstr("was interrupted"))) << server;
  }
  // The next start finds a cluster that was shut down.
  Must(os::WriteFile(conf, plain));
  const size_t postgres_log = shell.Read("logs/postgres.log").size();
  const std::unique_ptr<Daemon> last = shell.Start();
  ASSERT_TRUE(shell.Logged(*last, "[Supervisor] Running",
                           DesktopOwnServices::Count(shell.Log(), "[Supervisor] Running")))
      << last->Output();
  const std::string server = shell.Read("logs/postgres.log").substr(postgres_log);
  EXPECT_THAT(server, testing::HasSubstr("database system was shut down at")) << server;
  EXPECT_THAT(server, testing::Not(testing::HasSubstr("not properly shut down")));
  last->Signal("TERM");
  EXPECT_EQ(last->Wait(), 0);
}

// The parent's id of each running process, as /proc tells it.
std::vector<os::Pid> ChildrenOf(os::Pid parent) {
  std::vector<os::Pid> children;
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    const auto stat = os::ReadFile(fmt::format("/proc/{}/stat", process.ID));
    if (!stat) continue;
    const size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) continue;
    const std::vector<std::string_view> fields = Split(std::string_view(*stat).substr(name_end + 2), " ");
    if (fields.size() > 1 && fields[1] == std::to_string(parent)) children.push_back(process.ID);
  }
  return children;
}

// A cluster whose processes are all stopped still takes connections into the kernel's queue: the supervisor
// notes that it says nothing, and the program's stop then ends every one of its processes.
TEST(DesktopOwnServicesUnixTest, AFrozenClusterIsNotedAndTheStopEndsEveryProcessOfIt) {
  const DesktopOwnServices shell;
  const std::unique_ptr<Daemon> running = shell.Start();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << running->Output();
  const std::string lock = shell.Read("pgdata/postmaster.pid");
  const auto postmaster = static_cast<os::Pid>(std::stoll(lock.substr(0, lock.find('\n'))));
  std::vector<os::Pid> cluster = ChildrenOf(postmaster);
  ASSERT_GE(cluster.size(), 3U);
  cluster.push_back(postmaster);
  std::string stop = "kill -STOP";
  for (const os::Pid pid : cluster) stop += fmt::format(" {}", pid);
  const auto stopped = Must(proc::Run(Context::Background(), {"/bin/sh", "-c", stop}));
  ASSERT_EQ(stopped.ExitCode, 0) << stopped.Stderr;

  EXPECT_TRUE(shell.Logged(*running, "[Supervisor] The database does not answer")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << shell.Log();
  EXPECT_TRUE(Eventually([&] {
    return std::ranges::none_of(cluster, [](os::Pid pid) { return os::ProcessAlive(pid); });
  })) << shell.Log();
}

}  // namespace
}  // namespace qv::test
