#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "os/socket.h"
#include "platform/proc/proc.h"
#include "support/accounts.h"
#include "support/answering_server.h"
#include "support/daemon.h"
#include "support/desktop_shell.h"
#include "support/eventually.h"
#include "support/full_disk.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/user_desktop.h"

namespace qv::test {
namespace {

// The desktop program as a user meets it when it cannot start: from an installed folder, with a real window
// on a desktop of the test's own, whose PATH has no xdg-open.
class DesktopWindowUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<UserDesktop>(dir_.Mkdir("home"));
    ASSERT_EQ(desktop_->Problem(), "");
    ASSERT_FALSE(os::IsFile("/usr/bin/xdg-open") || os::IsFile("/bin/xdg-open"))
        << "the test needs a desktop without xdg-open";
    InstallDesktopProgram(dir_);
    dir_.Write("home/.quorvantelisk/.env", ConsoleDatabaseEnv(FreePort(), FreePort()));
  }

  std::unique_ptr<Daemon> StartShell() const { return StartInstalledDesktop(dir_, *desktop_); }

  std::string Root(std::string_view name) const { return dir_.Path(path::Join("home/.quorvantelisk", name)); }
  std::string Log() const { return ShellLog(Root("")); }
  testing::AssertionResult Shows(const Daemon& shell, std::string_view text) const {
    return desktop_->Shows(shell, text);
  }

  TempDir dir_;
  std::unique_ptr<UserDesktop> desktop_;
};

// The desktop of a test leaves nothing in the machine's temporary folder, which every user of the machine
// shares: its bus listens in the home, which goes with the test, and not where the system's configuration
// puts it, in that folder, where a bus that is killed leaves its socket.
TEST(UserDesktopUnixTest, ItsBusListensInTheHomeThatGoesWithTheTest) {
  const TempDir home;
  const UserDesktop desktop(home.Path());
  ASSERT_EQ(desktop.Problem(), "");
  std::string bus;
  for (const std::string& entry : desktop.Env()) {
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = entry;
  }
  const std::string socket(Cut(Cut(bus, "=unix:path=").After, ",").Before);
  EXPECT_TRUE(path::IsWithin(home.Path(), socket)) << bus;
  EXPECT_TRUE(os::Exists(socket)) << bus;
}

// The run folder cannot be made, so the start fails where the window shows it: the start page says why, with
// Retry and Open logs, and Open logs says where the logs are when nothing on the system opens folders.
TEST_F(DesktopWindowUnixTest, ARunFolderThatCannotBeMadeEndsOnTheStartPageWhoseOpenLogsSaysWhere) {
  dir_.Write("home/.quorvantelisk/run", "a file where the run folder belongs");
  const std::unique_ptr<Daemon> shell = StartShell();
  ASSERT_TRUE(Eventually([&] { return Log().contains("[Supervisor] Stopped retrying"); }, 120s))
      << Log() << shell->Output();
  EXPECT_TRUE(Shows(*shell, Root("run") + " is a file where Quorvantelisk keeps a folder: move it aside or "
                                          "delete it, then Retry."))
      << Log();
  EXPECT_TRUE(Shows(*shell, "Retry"));
  EXPECT_TRUE(desktop_->Shot(ShotPath("desktop-start-page-crashed.png")));

  ASSERT_EQ(desktop_->Act({"press", std::to_string(shell->ID()), "Open logs"}), 0) << Log();
  const std::string reason = fmt::format("Cannot open the logs folder {}: xdg-open", Root("logs"));
  EXPECT_TRUE(Eventually([&] { return Log().contains("[Shell] " + reason); })) << Log();
  EXPECT_TRUE(Shows(*shell, reason));
  EXPECT_TRUE(desktop_->Shot(ShotPath("desktop-start-page-open-logs.png")));
  shell->Signal("TERM");
  EXPECT_EQ(shell->Wait(), 0) << shell->Ending() << "\n" << shell->Output() << Log();
}

// A start that ends before its window, here at a lock that another program holds, says so in an error box.
TEST_F(DesktopWindowUnixTest, ALockHeldByAnotherProgramEndsTheStartInAnErrorBox) {
  // A first start leaves its lock file in the user's runtime folder.
  const std::unique_ptr<Daemon> first = StartShell();
  ASSERT_TRUE(Eventually([&] { return Log().contains("[Shell] state root"); })) << Log();
  first->Signal("TERM");
  ASSERT_EQ(first->Wait(), 0) << first->Ending() << "\n" << first->Output() << Log();
  std::string lock;
  for (const os::DirEntry& folder : Must(os::ReadDir(dir_.Path("home")))) {
    if (!folder.IsDir() || folder.Name.starts_with('.')) continue;
    const std::string inside = dir_.Path(path::Join("home", folder.Name));
    for (const os::DirEntry& entry : os::ReadDir(inside).value_or(std::vector<os::DirEntry>())) {
      if (entry.Name.ends_with(".lock")) lock = path::Join(inside, entry.Name);
    }
  }
  ASSERT_FALSE(lock.empty()) << "no lock file in the runtime folder";
  const Daemon holder(
      os::Command{.Argv = {"/usr/bin/flock", lock, "/bin/sleep", "300"}, .EndsWithParent = true});
  ASSERT_TRUE(Eventually([&] {
    return proc::Run(Context::Background(), {"/usr/bin/flock", "-n", lock, "/bin/true"})->ExitCode != 0;
  }));

  const std::unique_ptr<Daemon> second = StartShell();
  EXPECT_TRUE(Shows(*second, "Quorvantelisk cannot start: another instance holds")) << second->Output();
  EXPECT_TRUE(Shows(*second, Root("logs/desktop.log")));
  EXPECT_TRUE(desktop_->Shot(ShotPath("desktop-start-error-box.png")));
  EXPECT_TRUE(second->Running()) << "the error box did not wait for the user";
  ASSERT_EQ(desktop_->Act({"press", std::to_string(second->ID()), "Close"}), 0) << second->Output();
  EXPECT_EQ(second->Wait(), 1) << second->Ending() << "\n" << second->Output();
  // Its one line on standard error, beside the log's lines on standard output.
  size_t lines = 0;
  for (const std::string_view line : Split(second->Output(), "\n"))
    lines += line.starts_with("quorvantelisk-desktop: another instance holds") ? 1 : 0;
  EXPECT_EQ(lines, 1u) << second->Output();
}

// A stop ends the program with 0 wherever in its start it comes: also while the start still asks the secrets
// store, which it then finishes while the window goes away, and which must then leave the services unstarted.
TEST_F(DesktopWindowUnixTest, AStopAtAnyPointOfTheStartEndsTheProgramWithZero) {
  const std::string hold = dir_.Path("hold");
  const std::string asked = dir_.Path("asked");
  dir_.Write("app/runtime/bin/quorvantelisk-admin",
             fmt::format("#!/bin/sh\n[ \"$1\" = vault ] && touch {} && while [ -e {} ]; do sleep 0.05; done\n"
                         "exit 1\n",
                         asked, hold),
             0755);
  // A private cluster, and a secrets store that may name another database.
  dir_.Write(
      "home/.quorvantelisk/.env",
      fmt::format("VAULT_FILE={}\nWEB_PORT={}\nWORKER_PORT={}\nDICTATION_MODEL_BASE_URL={}\n",
                  dir_.Write("vault.json.enc", "a secrets store"), FreePort(), FreePort(), UnreachableURL()));
  struct Point {
    std::string_view Name;
    // The log line that shows the start has come that far; none while the secrets store is asked.
    std::string_view Line;
  };
  for (const Point& point : {Point{.Name = "asking the secrets store", .Line = ""},
                             Point{.Name = "the state root known", .Line = "[Shell] state root"},
                             Point{.Name = "the supervisor started", .Line = "[Supervisor] Starting"}}) {
    SCOPED_TRACE(point.Name);
    const size_t seen = Log().size();
    const auto reached = [&](std::string_view line) { return Log().find(line, seen) != std::string::npos; };
    if (point.Line.empty()) dir_.Write("hold", "");
    const std::unique_ptr<Daemon> shell = StartShell();
    if (point.Line.empty()) {
      ASSERT_TRUE(Eventually([&] { return os::IsFile(asked); })) << Log() << shell->Output();
    } else {
      ASSERT_TRUE(Eventually([&] { return reached(point.Line); })) << Log() << shell->Output();
    }
    shell->Signal("TERM");
    if (point.Line.empty()) {
      ASSERT_TRUE(Eventually([&] { return reached("[Shell] Stopping on terminated"); })) << Log();
      // The exit has its moment to finish before the start goes on.
      std::this_thread::sleep_for(300ms);
      Must(os::Remove(hold));
    }
    EXPECT_EQ(shell->Wait(), 0) << shell->Ending() << "\n" << shell->Output();
    if (point.Line.empty()) {
      EXPECT_TRUE(reached("[Supervisor] Not started: the shell is stopping")) << Log();
      EXPECT_FALSE(reached("[Supervisor] Starting")) << Log();
    }
  }
}

// A server of the other user's on the port, once it listens there: `python` runs `script` with the port and
// `args`.
std::unique_ptr<Daemon> AnotherUsersServer(std::string_view script, const std::string& port,
                                           const std::vector<std::string>& args = {},
                                           const std::string& python = "/usr/bin/python3") {
  std::vector<std::string> argv = AsAccount(kSecondUser);
  argv.insert(argv.end(), {python, "-u", "-c", std::string(script), port});
  argv.insert(argv.end(), args.begin(), args.end());
  auto server = std::make_unique<Daemon>(os::Command{.Argv = argv, .WorkDir = "/", .EndsWithParent = true});
  EXPECT_TRUE(Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(std::stoi(port))); }))
      << server->Output();
  return server;
}

// A worker of the other user's on the port, as another user's copy of the program runs it: by the worker's
// program name, it answers its health route as the worker does, and refuses the release as a worker that is
// not elevated does; it prints the line of each request that it is sent.
std::unique_ptr<Daemon> AnotherUsersWorker(const DesktopOwnServices& shell) {
  const std::string worker = shell.Scratch("theirs/quorvantelisk-worker");
  Must(os::MkdirAll(path::Dir(worker)));
  Must(os::CopyFileTo(Must(os::RealPath("/usr/bin/python3")), worker));
  Must(os::Chmod(worker, 0755));
  return AnotherUsersServer(kAnsweringServer, std::to_string(shell.WorkerPort()),
                            {R"({"status":"ok","service":"quorvantelisk-worker"})"}, worker);
}

// A PostgreSQL of the other user's on the port, as far as a client can tell: it asks each connection for a
// password, and prints "connection" for each one and "login" for each password that it is sent.
std::unique_ptr<Daemon> AnotherUsersPostgres(const std::string& port) {
  static constexpr std::string_view kServer = R"(import socket, struct, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(64)
failure = b"SFATAL\0C28P01\0Mpassword authentication failed\0\0"
while True:
    connection, _ = listener.accept()
    print("connection", flush=True)
    connection.settimeout(5)
    try:
        startup = connection.recv(65536)
        if startup[4:8] == struct.pack("!I", 80877103):
            connection.sendall(b"N")
            connection.recv(65536)
        connection.sendall(b"R" + struct.pack("!II", 8, 3))
        if connection.recv(65536).startswith(b"p"):
            print("login", flush=True)
        connection.sendall(b"E" + struct.pack("!I", 4 + len(failure)) + failure)
    except OSError:
        pass
    connection.close()
)";
  return AnotherUsersServer(kServer, port);
}

// The value that a .env file's text gives `name`; empty where it gives none.
std::string Setting(std::string_view text, std::string_view name) {
  for (const std::string_view line : Split(text, "\n"))
    if (line.starts_with(std::string(name) + "=")) return std::string(line.substr(name.size() + 1));
  return {};
}

// The desktop program with its own services, as an ordinary user meets it: with a real window, on a desktop
// of the test's own.
class DesktopOwnWindowUnixTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(desktop_.Problem(), ""); }

  std::unique_ptr<Daemon> Start() const { return shell_.Start({}, &desktop_); }
  // A start that runs the services and is stopped again, as an earlier one of the user's.
  testing::AssertionResult RanAndStopped() const {
    const std::unique_ptr<Daemon> first = Start();
    if (testing::AssertionResult logged = shell_.Logged(*first, "[Supervisor] Running"); !logged) {
      return logged << shell_.AllLogs(*first);
    }
    first->Signal("TERM");
    if (first->Wait() != 0) return testing::AssertionFailure() << "the first start ended " << first->Ending();
    return testing::AssertionSuccess();
  }
  // The user presses Retry on the start page.
  testing::AssertionResult PressRetry(const Daemon& running) const {
    if (desktop_.Act({"press", std::to_string(running.ID()), "Retry"}) == 0)
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "Retry could not be pressed\n" << running.Output() << shell_.Log();
  }
  // Whether the services run, more than `after` times in the log, and the window shows the stand-in's page of
  // what runs.
  testing::AssertionResult Runs(const Daemon& running, size_t after = 0) const {
    if (testing::AssertionResult logged = shell_.Logged(running, "[Supervisor] Running", after); !logged) {
      return logged << shell_.AllLogs(running);
    }
    return desktop_.Shows(running, "What runs on this machine") << shell_.Log();
  }
  // Retry on the start page, after which the services run.
  testing::AssertionResult RetryRuns(const Daemon& running, size_t after = 0) const {
    testing::AssertionResult pressed = PressRetry(running);
    return pressed ? Runs(running, after) : pressed;
  }
  // The program stopped as its user's session stops it, which it ends with 0.
  static void Stop(const Daemon& running) {
    running.Signal("TERM");
    EXPECT_EQ(running.Wait(), 0) << running.Ending() << "\n" << running.Output();
  }

  const DesktopOwnServices shell_;
  const UserDesktop desktop_{shell_.Home(), DesktopOwnServices::AsUser()};
};

// Runs chmod with `args` as the tests' own user, which may change the files of the shell's.
int RunChmod(std::vector<std::string> args) {
  args.insert(args.begin(), SystemTool("chmod"));
  return Must(proc::Run(Context::Background(), args)).ExitCode;
}

// A state folder that its user cannot write, as after a copy from another account, is named at once with
// what to do, before any service is started; once it is writable again, Retry starts the program again.
TEST_F(DesktopOwnWindowUnixTest, AStateFolderThatCannotBeWrittenIsNamedAtOnceWithItsFix) {
  // The folders of an earlier start are there.
  shell_.Give("logs/tasks/.keep", "");
  ASSERT_EQ(RunChmod({"-R", "a-w", shell_.Root()}), 0);
  const std::unique_ptr<Daemon> running = Start();
  EXPECT_TRUE(desktop_.Shows(*running,
                             fmt::format("Quorvantelisk cannot write its state folder {} (", shell_.Root())))
      << running->Output();
  EXPECT_TRUE(desktop_.Shows(*running, "Make it writable for this user"));
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-state-folder-read-only.png")));
  EXPECT_FALSE(os::Exists(shell_.Root("pgdata")));

  ASSERT_EQ(RunChmod({"-R", "u+w", shell_.Root()}), 0);
  // The program starts again in the process that its starter follows, with its output where it was.
  ASSERT_TRUE(RetryRuns(*running));
  EXPECT_EQ(CountOf(running->Output(), "[Shell] state root"), 2u) << running->Output();
  EXPECT_THAT(running->Output(), testing::HasSubstr("[Supervisor] Running"));
  Stop(*running);
}

// A full disk under the state folder: an empty file can still be made there, and PostgreSQL would fail on its
// first write. The start ends before any service starts, naming the disk and its fix, with Retry; once there
// is room, Retry starts the services.
TEST_F(DesktopOwnWindowUnixTest, AFullDiskIsNamedOnTheStartPageWithItsFix) {
  Must(os::MkdirAll(shell_.Root()));
  FullDisk disk(shell_.Root(), 128 << 20);
  const std::unique_ptr<Daemon> running = Start();
  EXPECT_TRUE(desktop_.Shows(*running, fmt::format("The disk that holds {} is full (", shell_.Root())))
      << running->Output();
  EXPECT_TRUE(desktop_.Shows(*running, "Free some space on it, then Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-disk-full.png")));
  EXPECT_FALSE(os::Exists(shell_.Root("pgdata")));

  disk.Free();
  EXPECT_TRUE(RetryRuns(*running));
  Stop(*running);
}

// A disk that fills while the services run: at the next tick the window's page and a notification name it
// and its fix, and once there is room again the note goes.
TEST_F(DesktopOwnWindowUnixTest, ADiskThatFillsWhileTheServicesRunIsSaidInTheWindow) {
  Must(os::MkdirAll(shell_.Root()));
  FullDisk disk(shell_.Root(), 256 << 20);
  disk.Free();
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(Runs(*running));
  disk.Fill();
  const std::string said = fmt::format("The disk that holds {} is full (", shell_.Root());
  EXPECT_TRUE(desktop_.Shows(*running, said)) << running->Output();
  EXPECT_TRUE(desktop_.Shows(*running, "free some space on it"));
  EXPECT_TRUE(Eventually([&] { return desktop_.Notifications().contains(said); }))
      << desktop_.Notifications();
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-stand-in-page-disk-full.png")));
  disk.Free();
  EXPECT_TRUE(shell_.Logged(*running, "[Supervisor] Holds again: disk")) << shell_.Log();
  Stop(*running);
}

// A data folder of the private cluster that its user cannot write, where PostgreSQL could not make its lock
// file: the start ends before any service starts, naming the folder and the fix, with the database's step
// marked as failed and Retry.
TEST_F(DesktopOwnWindowUnixTest, ADataFolderThatCannotBeWrittenIsNamedWithItsFix) {
  ASSERT_TRUE(RanAndStopped());
  ASSERT_EQ(RunChmod({"a-w", shell_.Root("pgdata")}), 0);
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(
      *running, fmt::format("Quorvantelisk cannot write its database folder {} (", shell_.Root("pgdata"))))
      << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running, "Make it and what it holds writable for this user"));
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-data-folder-read-only.png")));
  ASSERT_EQ(RunChmod({"u+w", shell_.Root("pgdata")}), 0);
  Stop(*running);
}

// The worker's or the dashboard's port held by another program: the start ends at once, before any service
// starts, on the start page, which names the port, the program and the setting that moves it, with Retry;
// once the port is free, Retry starts the services.
TEST_F(DesktopOwnWindowUnixTest, APortThatAnotherProgramHoldsIsNamedWithTheSettingThatMovesIt) {
  const std::string web_port = Setting(shell_.Read(".env"), "WEB_PORT");
  ASSERT_FALSE(web_port.empty());
  // Another program of the same user's, which the shell can name.
  const auto hold = [&](const std::string& port) {
    std::vector<std::string> argv = DesktopOwnServices::AsUser();
    argv.insert(argv.end(), {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", port});
    auto holder = std::make_unique<Daemon>(os::Command{.Argv = argv, .EndsWithParent = true});
    EXPECT_TRUE(Eventually([&] { return holder->Output().contains("Serving HTTP"); })) << holder->Output();
    return holder;
  };
  const auto names = [&](os::Pid program, std::string_view service, const std::string& port, os::Pid holder,
                         std::string_view setting) {
    // The program by its executable's name, which for Debian's python3 is python3.11.
    EXPECT_TRUE(
        desktop_.Shows(program, fmt::format("port {} that the {} needs is in use by python3", port, service)))
        << shell_.Log();
    EXPECT_TRUE(desktop_.Shows(program, fmt::format(" (pid {}): stop that program, or set {} in {} to a free "
                                                    "port, then Retry",
                                                    holder, setting, shell_.Root(".env"))));
    EXPECT_TRUE(desktop_.Shows(program, "Retry"));
  };

  auto holder = hold(std::to_string(shell_.WorkerPort()));
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell_.Log();
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  names(running->ID(), "worker", std::to_string(shell_.WorkerPort()), holder->ID(), "WORKER_PORT");
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-worker-port-held.png")));

  // The program moves to the dashboard's port: Retry finds it there.
  holder.reset();
  holder = hold(web_port);
  ASSERT_TRUE(PressRetry(*running));
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts", 1)) << shell_.Log();
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  names(running->ID(), "dashboard", web_port, holder->ID(), "WEB_PORT");
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-port-held.png")));

  holder.reset();
  ASSERT_TRUE(PressRetry(*running));
  EXPECT_TRUE(shell_.Logged(*running, "[Supervisor] Running")) << shell_.Log();
  Stop(*running);
}

// Another user's server that answers as a dashboard on the dashboard's port, as another user's copy of the
// program does at a new user's first start: the program attaches to no dashboard but its own user's, sends
// that server nothing, no call, token or sign-in ticket, and ends on the start page naming the port, its
// holder as another user's and WEB_PORT, with Retry, which starts the services once the port is free.
TEST_F(DesktopOwnWindowUnixTest, AnotherUsersDashboardOnItsPortIsSentNothingAndNamed) {
  ASSERT_TRUE(DesktopOwnServices::SwitchesUser()) << "another user's server needs the tests to run as root";
  const std::string web_port = Setting(shell_.Read(".env"), "WEB_PORT");
  ASSERT_FALSE(web_port.empty());
  auto theirs = AnotherUsersServer(kAnsweringServer, web_port);
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell_.Log();
  EXPECT_TRUE(
      desktop_.Shows(*running, fmt::format("port {} that the dashboard needs is in use by a program of "
                                           "another user: stop that program, or set WEB_PORT in {} to "
                                           "a free port, then Retry",
                                           web_port, shell_.Root(".env"))))
      << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-another-users-dashboard.png")));
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("[Supervisor] Attached")));
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  // The tray's first refresh came at the start, before the decision.
  EXPECT_EQ(theirs->Output(), "");

  theirs.reset();
  EXPECT_TRUE(RetryRuns(*running));
  Stop(*running);
}

// Another user's worker on the worker's port, as another user's copy of the program runs it on the same
// default port: the program takes it for no earlier worker of its own and sends it nothing, no release
// request and no token. It never reports its services running beside it: the start ends on the start page
// naming the port, its holder as another user's and WORKER_PORT, with Retry, which starts the services once
// the port is free.
TEST_F(DesktopOwnWindowUnixTest, AnotherUsersWorkerOnItsPortIsSentNothingAndNamed) {
  ASSERT_TRUE(DesktopOwnServices::SwitchesUser()) << "another user's worker needs the tests to run as root";
  auto theirs = AnotherUsersWorker(shell_);
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running,
                             fmt::format("port {} that the worker needs is in use by a program of another "
                                         "user: stop that program, or set WORKER_PORT in {} to a free port, "
                                         "then Retry",
                                         shell_.WorkerPort(), shell_.Root(".env"))))
      << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-another-users-worker.png")));
  for (const std::string_view line :
       {"[Supervisor] Running", "[Supervisor] Started the", "A worker from an earlier run still holds"}) {
    EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr(line)));
  }
  EXPECT_EQ(theirs->Output(), "");
  EXPECT_TRUE(theirs->Running());

  theirs.reset();
  EXPECT_TRUE(RetryRuns(*running));
  Stop(*running);
}

// Another user's PostgreSQL on the port that the private cluster's postgres.env names: the start ends before
// any service starts, on the start page naming the port and what to do, with Retry; no login, nor any
// connection, is tried there, and once the port is free Retry starts the services on the user's own cluster.
TEST_F(DesktopOwnWindowUnixTest, AnotherUsersPostgresOnTheClustersPortIsNamedAndNoLoginIsTried) {
  ASSERT_TRUE(DesktopOwnServices::SwitchesUser()) << "another user's server needs the tests to run as root";
  ASSERT_TRUE(RanAndStopped());
  const std::string port = Setting(shell_.Read("postgres.env"), "PGPORT");
  ASSERT_FALSE(port.empty()) << shell_.Read("postgres.env");
  auto theirs = AnotherUsersPostgres(port);
  const size_t started = DesktopOwnServices::Count(shell_.Log(), "[Supervisor] Started the");
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running, fmt::format("port {} of the database in {} is in use by a program of "
                                                   "another user: stop that program, or give the database a "
                                                   "free port as PGPORT and in DATABASE_URL in {}",
                                                   port, shell_.Root("pgdata"), shell_.Root("postgres.env"))))
      << shell_.Log();
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-another-users-postgres.png")));
  EXPECT_EQ(DesktopOwnServices::Count(shell_.Log(), "[Supervisor] Started the"), started) << shell_.Log();
  EXPECT_EQ(theirs->Output(), "");

  theirs.reset();
  EXPECT_TRUE(RetryRuns(*running, 1));
  Stop(*running);
}

// A worker of the program's own user on the worker's port that no record names, started by hand: it makes
// itself non-dumpable, so that no look at the user's processes finds its socket. It is found and stopped
// before the program's own worker starts, which then serves the port, and the window shows the dashboard.
TEST_F(DesktopOwnWindowUnixTest, AWorkerOfTheUsersOwnThatNoRecordNamesIsStoppedBeforeOursStarts) {
  const std::string root = shell_.Scratch("by-hand");
  Must(os::MkdirAll(root));
  DesktopOwnServices::GiveToUser(root);
  std::vector<std::string> argv = DesktopOwnServices::AsUser();
  // As the installation's program, as the dashboard starts it in a handover.
  argv.push_back(shell_.Scratch("app/runtime/bin/quorvantelisk-worker"));
  const Daemon by_hand(os::Command{
      .Argv = argv,
      .WorkDir = root,
      .Env = std::vector<std::string>{"HOME=" + root, "QUORVANTELISK_ROOT=" + root, "PATH=/usr/bin:/bin",
                                      fmt::format("WORKER_PORT={}", shell_.WorkerPort()),
                                      "AGENT_CLI_AUTO_INSTALL=false", "TELEGRAM_API_BASE=http://127.0.0.1:9/",
                                      "UPDATE_MANIFEST_URL=http://127.0.0.1:9/"},
      .EndsWithParent = true});
  ASSERT_TRUE(Eventually([&] {
    return os::LoopbackExchange(Context::Background().WithTimeout(1s),
                                static_cast<uint16_t>(shell_.WorkerPort()), "GET /health HTTP/1.0\r\n\r\n",
                                4096)
        .value_or("")
        .contains("quorvantelisk-worker");
  })) << by_hand.Output();

  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Running")) << shell_.AllLogs(*running);
  EXPECT_THAT(shell_.Log(),
              testing::HasSubstr(fmt::format("[Shell] A worker from an earlier run still holds "
                                             "port {}; stopping it so ours starts with normal rights",
                                             shell_.WorkerPort())));
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("did not stop; stop it by hand")));
  EXPECT_TRUE(Eventually([&] { return !by_hand.Running(); })) << shell_.Log();
  const auto children = shell_.Children();
  ASSERT_TRUE(children.contains("worker")) << shell_.Log();
  EXPECT_NE(children.at("worker"), by_hand.ID());
  EXPECT_TRUE(desktop_.Shows(*running, "What runs on this machine")) << shell_.AllLogs(*running);
  EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("The worker is offline")));
  Stop(*running);
}

// The shell's own services under a real window, as an ordinary user: the window lands on the stand-in's page
// of what runs. A cluster whose connection file lost its password, is gone, or is another user's ends the
// start on the start page, which names the file and what to do, with Retry; given back whole, Retry starts
// the services.
TEST_F(DesktopOwnWindowUnixTest, TheWindowShowsWhatRunsAndAClusterWithoutItsConnectionFileIsCalledSo) {
  {
    const std::unique_ptr<Daemon> running = Start();
    ASSERT_TRUE(Runs(*running));
    EXPECT_TRUE(desktop_.Shows(*running, "0 tasks running"));
    EXPECT_TRUE(desktop_.Shows(*running, "not part of this system"));
    EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-stand-in-page.png")));
    Stop(*running);
  }
  const std::string file = shell_.Root("postgres.env");
  // Cut short where the password begins, as by a crash while it was written.
  const std::string whole = shell_.Read("postgres.env");
  shell_.Give("postgres.env", whole.substr(0, whole.find("PGPASSWORD=")));
  const size_t seen = shell_.Log().size();
  const std::unique_ptr<Daemon> running = Start();
  EXPECT_TRUE(desktop_.Shows(*running, fmt::format("{} lacks PGPASSWORD and DATABASE_URL", file)))
      << shell_.AllLogs(*running);
  EXPECT_TRUE(desktop_.Shows(*running, "ALTER ROLE quorvantelisk PASSWORD"));
  EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-connection-file-cut-short.png")));
  EXPECT_THAT(shell_.Log().substr(seen), testing::Not(testing::HasSubstr("[Supervisor] Running")));

  Must(os::Remove(file));
  ASSERT_TRUE(PressRetry(*running));
  EXPECT_TRUE(desktop_.Shows(*running, fmt::format("{} is missing, so nothing can reach the database", file)))
      << shell_.Log();

  // Another user's file, which the shell's user cannot read, wants its owner, not a new password.
  Must(os::WriteFile(file, whole, 0600));
  ASSERT_TRUE(PressRetry(*running));
  EXPECT_TRUE(desktop_.Shows(*running, fmt::format("{} cannot be read (", file))) << shell_.Log();
  EXPECT_TRUE(
      desktop_.Shows(*running, "give it back to that user, readable by that user alone, then Retry."));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-connection-file-unreadable.png")));

  shell_.Give("postgres.env", whole);
  EXPECT_TRUE(RetryRuns(*running, 1));
  Stop(*running);
}

// A service that ends while the services run, as the worker killed from outside: the window goes back to the
// start page, which says that the services restart and why, a notification says so too, and once they run
// again the window shows the dashboard again.
TEST_F(DesktopOwnWindowUnixTest, ARestartOfTheServicesIsShownInTheWindowUntilTheyRunAgain) {
  const std::unique_ptr<Daemon> running = Start();
  ASSERT_TRUE(Runs(*running));
  const auto children = shell_.Children();
  ASSERT_TRUE(children.contains("worker")) << shell_.Log();
  Must(os::KillProcess(children.at("worker")));
  EXPECT_TRUE(desktop_.Shows(*running, "Restarting after a failure\u2026 the worker exited (code"))
      << shell_.Log();
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-restarting.png")));
  EXPECT_TRUE(Eventually([&] {
    return desktop_.Notifications().contains(
        "Restarting the services after a failure: the worker exited (code");
  })) << desktop_.Notifications();
  ASSERT_TRUE(Runs(*running, 1));
  EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-stand-in-page-after-restart.png")));
  Stop(*running);
}

// A PostgreSQL that cannot serve the private cluster ends the start on the start page, which says what to do,
// and Retry after the fix starts the services; a data folder made by another version is named there too.
TEST_F(DesktopOwnWindowUnixTest, APostgresThatCannotServeTheClusterIsNamedOnTheStartPageWithItsFix) {
  // The runtime's own PostgreSQL, as an installed copy has it, whose share folder has no pgvector.
  const std::string real_pg_config = path::Join(os::Getenv("PG_BIN_DIR"), "pg_config");
  const std::string bin = shell_.PgProgramsBut(
      "pg_config",
      fmt::format("#!/bin/sh\n[ \"$1\" = --sharedir ] && echo {} && exit 0\nexec {} \"$@\"\n",
                  shell_.Scratch("share"), real_pg_config),
      "app/runtime/pgsql/bin");
  {
    const std::unique_ptr<Daemon> running = Start();
    ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying")) << shell_.AllLogs(*running);
    const std::string refusal =
        fmt::format("The PostgreSQL in {} has no pgvector extension, so the database cannot be set up", bin);
    EXPECT_TRUE(desktop_.Shows(*running, refusal)) << shell_.Log();
    EXPECT_TRUE(desktop_.Shows(*running, "Install pgvector for it"));
    EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
    EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-without-pgvector.png")));
    EXPECT_FALSE(os::Exists(shell_.Root("pgdata")));
    EXPECT_THAT(shell_.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));

    // The page's own advice: BUNDLED_PG_DIR in .env names a PostgreSQL that has pgvector, and Retry starts
    // the program again, which reads it.
    const std::string with_pgvector = shell_.PgProgramsBut("none", "", "with-pgvector/bin");
    shell_.Give(".env", shell_.Read(".env") + fmt::format("BUNDLED_PG_DIR={}\n", path::Dir(with_pgvector)));
    ASSERT_TRUE(RetryRuns(*running));
    EXPECT_THAT(shell_.Log(), testing::HasSubstr(fmt::format(": bin {}, data ", with_pgvector)));
    Stop(*running);
  }
  // A data folder of a version that this PostgreSQL cannot open.
  shell_.Give("pgdata/PG_VERSION", "12\n");
  {
    const std::unique_ptr<Daemon> running = Start();
    ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Stopped retrying", 1)) << shell_.AllLogs(*running);
    EXPECT_TRUE(desktop_.Shows(
        *running, fmt::format("Your database in {} was made by PostgreSQL 12", shell_.Root("pgdata"))))
        << shell_.Log();
    EXPECT_TRUE(desktop_.Shows(*running, "Retry"));
    EXPECT_TRUE(desktop_.Shows(*running, "to go back to the old one, put both back in their places"));
    EXPECT_TRUE(desktop_.Shot(ShotPath("desktop-start-page-other-postgres-version.png")));
    EXPECT_EQ(shell_.Read("pgdata/PG_VERSION"), "12\n");

    // The other advice: the old folder moved aside, Retry makes a new cluster and keeps the old one's
    // credentials for its return.
    const std::string credentials = shell_.Read("postgres.env");
    Must(os::Rename(shell_.Root("pgdata"), shell_.Root("pgdata.old")));
    ASSERT_TRUE(PressRetry(*running));
    ASSERT_TRUE(shell_.Logged(*running, "[Supervisor] Running", 1)) << shell_.Log();
    std::string kept;
    for (const os::DirEntry& entry : Must(os::ReadDir(shell_.Root())))
      if (entry.Name.starts_with("postgres.env.before-")) kept = entry.Name;
    ASSERT_FALSE(kept.empty()) << shell_.Log();
    EXPECT_EQ(shell_.Read(kept), credentials);
    EXPECT_NE(shell_.Read("postgres.env"), credentials);
    Stop(*running);
  }
}

}  // namespace
}  // namespace qv::test
