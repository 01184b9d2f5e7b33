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
    const std::string app = dir_.Mkdir("app");
    Must(os::CopyFileTo(ProgramPath("quorvantelisk-desktop"), path::Join(app, "quorvantelisk-desktop")));
    Must(os::Chmod(path::Join(app, "quorvantelisk-desktop"), 0755));
    // A database of a console installation's, so that the shell makes no cluster of its own, and a speech
    // model host on this machine that has nothing.
    dir_.Write(
        "home/.quorvantelisk/.env",
        fmt::format("DATABASE_URL=postgres://quorvantelisk@127.0.0.1:1/none\nWEB_PORT={}\nWORKER_PORT={}\n"
                    "DICTATION_MODEL_BASE_URL={}\n",
                    FreePort(), FreePort(), UnreachableURL()));
  }

  std::unique_ptr<Daemon> StartShell() const {
    return std::make_unique<Daemon>(os::Command{.Argv = {dir_.Path("app/quorvantelisk-desktop")},
                                                .WorkDir = dir_.Path(),
                                                .Env = desktop_->WindowEnv(),
                                                .EndsWithParent = true});
  }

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

// A state folder that its user cannot write, as after a copy from another account, is named at once with
// what to do, before any service is started; once it is writable again, Retry starts the program again.
TEST(DesktopOwnWindowUnixTest, AStateFolderThatCannotBeWrittenIsNamedAtOnceWithItsFix) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  // The folders of an earlier start are there.
  shell.Give("logs/tasks/.keep", "");
  const auto chmod = [&](std::string_view mode) {
    ASSERT_EQ(
        Must(proc::Run(Context::Background(), {SystemTool("chmod"), "-R", std::string(mode), shell.Root()}))
            .ExitCode,
        0);
  };
  chmod("a-w");
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  EXPECT_TRUE(
      desktop.Shows(*running, fmt::format("Quorvantelisk cannot write its state folder {} (", shell.Root())))
      << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, "Make it writable for this user"));
  EXPECT_TRUE(desktop.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-state-folder-read-only.png")));
  EXPECT_FALSE(os::Exists(shell.Root("pgdata")));

  chmod("u+w");
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << running->Output();
  // The program starts again in the process that its starter follows, with its output where it was.
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.Log() << running->Output();
  EXPECT_EQ(CountOf(running->Output(), "[Shell] state root"), 2u) << running->Output();
  EXPECT_THAT(running->Output(), testing::HasSubstr("[Supervisor] Running"));
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A full disk under the state folder: an empty file can still be made there, and PostgreSQL would fail on its
// first write. The start ends before any service starts, naming the disk and its fix, with Retry; once there
// is room, Retry starts the services.
TEST(DesktopOwnWindowUnixTest, AFullDiskIsNamedOnTheStartPageWithItsFix) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  Must(os::MkdirAll(shell.Root()));
  FullDisk disk(shell.Root(), 128 << 20);
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  EXPECT_TRUE(desktop.Shows(*running, fmt::format("The disk that holds {} is full (", shell.Root())))
      << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, "Free some space on it, then Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-disk-full.png")));
  EXPECT_FALSE(os::Exists(shell.Root("pgdata")));

  disk.Free();
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << running->Output();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.Log() << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A disk that fills while the services run: at the next tick the window's page and a notification name it
// and its fix, and once there is room again the note goes.
TEST(DesktopOwnWindowUnixTest, ADiskThatFillsWhileTheServicesRunIsSaidInTheWindow) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  Must(os::MkdirAll(shell.Root()));
  FullDisk disk(shell.Root(), 256 << 20);
  disk.Free();
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
  ASSERT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  disk.Fill();
  const std::string said = fmt::format("The disk that holds {} is full (", shell.Root());
  EXPECT_TRUE(desktop.Shows(*running, said)) << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, "free some space on it"));
  EXPECT_TRUE(Eventually([&] { return desktop.Notifications().contains(said); })) << desktop.Notifications();
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-stand-in-page-disk-full.png")));
  disk.Free();
  EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Holds again: disk")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A data folder of the private cluster that its user cannot write, where PostgreSQL could not make its lock
// file: the start ends before any service starts, naming the folder and the fix, with the database's step
// marked as failed and Retry.
TEST(DesktopOwnWindowUnixTest, ADataFolderThatCannotBeWrittenIsNamedWithItsFix) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  {
    const std::unique_ptr<Daemon> first = shell.Start({}, &desktop);
    ASSERT_TRUE(shell.Logged(*first, "[Supervisor] Running")) << shell.AllLogs(*first);
    first->Signal("TERM");
    ASSERT_EQ(first->Wait(), 0);
  }
  ASSERT_EQ(
      Must(proc::Run(Context::Background(), {SystemTool("chmod"), "a-w", shell.Root("pgdata")})).ExitCode, 0);
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell.Log();
  EXPECT_TRUE(desktop.Shows(
      *running, fmt::format("Quorvantelisk cannot write its database folder {} (", shell.Root("pgdata"))))
      << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "Make it and what it holds writable for this user"));
  EXPECT_TRUE(desktop.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-data-folder-read-only.png")));
  ASSERT_EQ(
      Must(proc::Run(Context::Background(), {SystemTool("chmod"), "u+w", shell.Root("pgdata")})).ExitCode, 0);
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
}

// The worker's or the dashboard's port held by another program: the start ends at once, before any service
// starts, on the start page, which names the port, the program and the setting that moves it, with Retry;
// once the port is free, Retry starts the services.
TEST(DesktopOwnWindowUnixTest, APortThatAnotherProgramHoldsIsNamedWithTheSettingThatMovesIt) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  std::string web_port;
  for (const std::string_view line : Split(shell.Read(".env"), "\n"))
    if (line.starts_with("WEB_PORT=")) web_port = std::string(line.substr(9));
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
        desktop.Shows(program, fmt::format("port {} that the {} needs is in use by python3", port, service)))
        << shell.Log();
    EXPECT_TRUE(desktop.Shows(program, fmt::format(" (pid {}): stop that program, or set {} in {} to a free "
                                                   "port, then Retry",
                                                   holder, setting, shell.Root(".env"))));
    EXPECT_TRUE(desktop.Shows(program, "Retry"));
  };

  auto holder = hold(std::to_string(shell.WorkerPort()));
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell.Log();
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  names(running->ID(), "worker", std::to_string(shell.WorkerPort()), holder->ID(), "WORKER_PORT");
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-worker-port-held.png")));

  // The program moves to the dashboard's port: Retry finds it there.
  holder.reset();
  holder = hold(web_port);
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts", 1)) << shell.Log();
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  names(running->ID(), "dashboard", web_port, holder->ID(), "WEB_PORT");
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-port-held.png")));

  holder.reset();
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
  EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A server of the other user's on the port that prints each request's line, and answers every GET with 200.
std::unique_ptr<Daemon> AnotherUsersDashboard(const std::string& port) {
  static constexpr std::string_view kServer = R"(import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET", self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)";
  std::vector<std::string> argv = AsAccount(kSecondUser);
  argv.insert(argv.end(), {"/usr/bin/python3", "-u", "-c", std::string(kServer), port});
  auto server = std::make_unique<Daemon>(os::Command{.Argv = argv, .WorkDir = "/", .EndsWithParent = true});
  EXPECT_TRUE(Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(std::stoi(port))); }))
      << server->Output();
  return server;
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
  std::vector<std::string> argv = AsAccount(kSecondUser);
  argv.insert(argv.end(), {"/usr/bin/python3", "-u", "-c", std::string(kServer), port});
  auto server = std::make_unique<Daemon>(os::Command{.Argv = argv, .WorkDir = "/", .EndsWithParent = true});
  EXPECT_TRUE(Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(std::stoi(port))); }))
      << server->Output();
  return server;
}

std::string Setting(std::string_view text, std::string_view name) {
  for (const std::string_view line : Split(text, "\n"))
    if (line.starts_with(std::string(name) + "=")) return std::string(line.substr(name.size() + 1));
  return {};
}

// Another user's server that answers as a dashboard on the dashboard's port, as another user's copy of the
// program does at a new user's first start: the program attaches to no dashboard but its own user's, sends
// that server nothing, no call, token or sign-in ticket, and ends on the start page naming the port, its
// holder as another user's and WEB_PORT, with Retry, which starts the services once the port is free.
TEST(DesktopOwnWindowUnixTest, AnotherUsersDashboardOnItsPortIsSentNothingAndNamed) {
  ASSERT_TRUE(DesktopOwnServices::SwitchesUser()) << "another user's server needs the tests to run as root";
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  const std::string web_port = Setting(shell.Read(".env"), "WEB_PORT");
  ASSERT_FALSE(web_port.empty());
  auto theirs = AnotherUsersDashboard(web_port);
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell.Log();
  EXPECT_TRUE(
      desktop.Shows(*running, fmt::format("port {} that the dashboard needs is in use by a program of "
                                          "another user: stop that program, or set WEB_PORT in {} to "
                                          "a free port, then Retry",
                                          web_port, shell.Root(".env"))))
      << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-another-users-dashboard.png")));
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Attached")));
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));
  // The tray's first refresh came at the start, before the decision.
  EXPECT_EQ(theirs->Output(), "");

  theirs.reset();
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
  EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// Another user's PostgreSQL on the port that the private cluster's postgres.env names: the start ends before
// any service starts, on the start page naming the port and what to do, with Retry; no login, nor any
// connection, is tried there, and once the port is free Retry starts the services on the user's own cluster.
TEST(DesktopOwnWindowUnixTest, AnotherUsersPostgresOnTheClustersPortIsNamedAndNoLoginIsTried) {
  ASSERT_TRUE(DesktopOwnServices::SwitchesUser()) << "another user's server needs the tests to run as root";
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  {
    const std::unique_ptr<Daemon> first = shell.Start({}, &desktop);
    ASSERT_TRUE(shell.Logged(*first, "[Supervisor] Running")) << shell.AllLogs(*first);
    first->Signal("TERM");
    ASSERT_EQ(first->Wait(), 0);
  }
  const std::string port = Setting(shell.Read("postgres.env"), "PGPORT");
  ASSERT_FALSE(port.empty()) << shell.Read("postgres.env");
  auto theirs = AnotherUsersPostgres(port);
  const size_t started = DesktopOwnServices::Count(shell.Log(), "[Supervisor] Started the");
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying after 0 attempts")) << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, fmt::format("port {} of the database in {} is in use by a program of "
                                                  "another user: stop that program, or give the database a "
                                                  "free port as PGPORT and in DATABASE_URL in {}",
                                                  port, shell.Root("pgdata"), shell.Root("postgres.env"))))
      << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-another-users-postgres.png")));
  EXPECT_EQ(DesktopOwnServices::Count(shell.Log(), "[Supervisor] Started the"), started) << shell.Log();
  EXPECT_EQ(theirs->Output(), "");

  theirs.reset();
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
  EXPECT_TRUE(shell.Logged(*running, "[Supervisor] Running", 1)) << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A worker of the program's own user on the worker's port that no record names, started by hand: it makes
// itself non-dumpable, so that no look at the user's processes finds its socket. It is found and stopped
// before the program's own worker starts, which then serves the port, and the window shows the dashboard.
TEST(DesktopOwnWindowUnixTest, AWorkerOfTheUsersOwnThatNoRecordNamesIsStoppedBeforeOursStarts) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  const std::string root = shell.Scratch("by-hand");
  Must(os::MkdirAll(root));
  DesktopOwnServices::GiveToUser(root);
  std::vector<std::string> argv = DesktopOwnServices::AsUser();
  // As the installation's program, as the dashboard starts it in a handover.
  argv.push_back(shell.Scratch("app/runtime/bin/quorvantelisk-worker"));
  const Daemon by_hand(os::Command{
      .Argv = argv,
      .WorkDir = root,
      .Env = std::vector<std::string>{"HOME=" + root, "QUORVANTELISK_ROOT=" + root, "PATH=/usr/bin:/bin",
                                      fmt::format("WORKER_PORT={}", shell.WorkerPort()),
                                      "AGENT_CLI_AUTO_INSTALL=false", "TELEGRAM_API_BASE=http://127.0.0.1:9/",
                                      "UPDATE_MANIFEST_URL=http://127.0.0.1:9/"},
      .EndsWithParent = true});
  ASSERT_TRUE(Eventually([&] {
    return os::LoopbackExchange(Context::Background().WithTimeout(1s),
                                static_cast<uint16_t>(shell.WorkerPort()), "GET /health HTTP/1.0\r\n\r\n",
                                4096)
        .value_or("")
        .contains("quorvantelisk-worker");
  })) << by_hand.Output();

  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
  EXPECT_THAT(shell.Log(),
              testing::HasSubstr(fmt::format("[Shell] A worker from an earlier run still holds "
                                             "port {}; stopping it so ours starts with normal rights",
                                             shell.WorkerPort())));
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("did not stop; stop it by hand")));
  EXPECT_TRUE(Eventually([&] { return !by_hand.Running(); })) << shell.Log();
  const auto children = shell.Children();
  ASSERT_TRUE(children.contains("worker")) << shell.Log();
  EXPECT_NE(children.at("worker"), by_hand.ID());
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.AllLogs(*running);
  EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("The worker is offline")));
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// The shell's own services under a real window, as an ordinary user: the window lands on the stand-in's page
// of what runs. A cluster whose connection file lost its password, is gone, or is another user's ends the
// start on the start page, which names the file and what to do, with Retry; given back whole, Retry starts
// the services.
TEST(DesktopOwnWindowUnixTest, TheWindowShowsWhatRunsAndAClusterWithoutItsConnectionFileIsCalledSo) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  {
    const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
    EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.AllLogs(*running);
    EXPECT_TRUE(desktop.Shows(*running, "0 tasks running"));
    EXPECT_TRUE(desktop.Shows(*running, "not part of this system"));
    EXPECT_TRUE(desktop.Shot(ShotPath("desktop-stand-in-page.png")));
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0);
  }
  const std::string file = shell.Root("postgres.env");
  // Cut short where the password begins, as by a crash while it was written.
  const std::string whole = shell.Read("postgres.env");
  shell.Give("postgres.env", whole.substr(0, whole.find("PGPASSWORD=")));
  const size_t seen = shell.Log().size();
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  EXPECT_TRUE(desktop.Shows(*running, fmt::format("{} lacks PGPASSWORD and DATABASE_URL", file)))
      << shell.AllLogs(*running);
  EXPECT_TRUE(desktop.Shows(*running, "ALTER ROLE quorvantelisk PASSWORD"));
  EXPECT_TRUE(desktop.Shows(*running, "Retry"));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-connection-file-cut-short.png")));
  EXPECT_THAT(shell.Log().substr(seen), testing::Not(testing::HasSubstr("[Supervisor] Running")));

  Must(os::Remove(file));
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, fmt::format("{} is missing, so nothing can reach the database", file)))
      << shell.Log();

  // Another user's file, which the shell's user cannot read, wants its owner, not a new password.
  Must(os::WriteFile(file, whole, 0600));
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << running->Output();
  EXPECT_TRUE(desktop.Shows(*running, fmt::format("{} cannot be read (", file))) << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "give it back to that user, readable by that user alone, then Retry."));
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-connection-file-unreadable.png")));

  shell.Give("postgres.env", whole);
  ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << running->Output();
  ASSERT_TRUE(shell.Logged(running->ID(), "[Supervisor] Running", 1)) << shell.Log();
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0);
}

// A service that ends while the services run, as the worker killed from outside: the window goes back to the
// start page, which says that the services restart and why, a notification says so too, and once they run
// again the window shows the dashboard again.
TEST(DesktopOwnWindowUnixTest, ARestartOfTheServicesIsShownInTheWindowUntilTheyRunAgain) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.AllLogs(*running);
  ASSERT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.AllLogs(*running);
  const auto children = shell.Children();
  ASSERT_TRUE(children.contains("worker")) << shell.Log();
  Must(os::KillProcess(children.at("worker")));
  EXPECT_TRUE(desktop.Shows(*running, "Restarting after a failure\u2026 the worker exited (code"))
      << shell.Log();
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-restarting.png")));
  EXPECT_TRUE(Eventually([&] {
    return desktop.Notifications().contains(
        "Restarting the services after a failure: the worker exited (code");
  })) << desktop.Notifications();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 1)) << shell.AllLogs(*running);
  EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.AllLogs(*running);
  EXPECT_TRUE(desktop.Shot(ShotPath("desktop-stand-in-page-after-restart.png")));
  running->Signal("TERM");
  EXPECT_EQ(running->Wait(), 0) << running->Output();
}

// A PostgreSQL that cannot serve the private cluster ends the start on the start page, which says what to do,
// and Retry after the fix starts the services; a data folder made by another version is named there too.
TEST(DesktopOwnWindowUnixTest, APostgresThatCannotServeTheClusterIsNamedOnTheStartPageWithItsFix) {
  const DesktopOwnServices shell;
  const UserDesktop desktop(shell.Home(), DesktopOwnServices::AsUser());
  ASSERT_EQ(desktop.Problem(), "");
  // The runtime's own PostgreSQL, as an installed copy has it, whose share folder has no pgvector.
  const std::string real_pg_config = path::Join(os::Getenv("PG_BIN_DIR"), "pg_config");
  const std::string bin = shell.PgProgramsBut(
      "pg_config",
      fmt::format("#!/bin/sh\n[ \"$1\" = --sharedir ] && echo {} && exit 0\nexec {} \"$@\"\n",
                  shell.Scratch("share"), real_pg_config),
      "app/runtime/pgsql/bin");
  {
    const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying")) << shell.AllLogs(*running);
    const std::string refusal =
        fmt::format("The PostgreSQL in {} has no pgvector extension, so the database cannot be set up", bin);
    EXPECT_TRUE(desktop.Shows(*running, refusal)) << shell.Log();
    EXPECT_TRUE(desktop.Shows(*running, "Install pgvector for it"));
    EXPECT_TRUE(desktop.Shows(*running, "Retry"));
    EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-without-pgvector.png")));
    EXPECT_FALSE(os::Exists(shell.Root("pgdata")));
    EXPECT_THAT(shell.Log(), testing::Not(testing::HasSubstr("[Supervisor] Started the")));

    // The page's own advice: BUNDLED_PG_DIR in .env names a PostgreSQL that has pgvector, and Retry starts
    // the program again, which reads it.
    const std::string with_pgvector = shell.PgProgramsBut("none", "", "with-pgvector/bin");
    shell.Give(".env", shell.Read(".env") + fmt::format("BUNDLED_PG_DIR={}\n", path::Dir(with_pgvector)));
    ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << shell.Log();
    EXPECT_TRUE(desktop.Shows(*running, "What runs on this machine")) << shell.Log();
    EXPECT_THAT(shell.Log(), testing::HasSubstr(fmt::format(": bin {}, data ", with_pgvector)));
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0) << running->Output();
  }
  // A data folder of a version that this PostgreSQL cannot open.
  shell.Give("pgdata/PG_VERSION", "12\n");
  {
    const std::unique_ptr<Daemon> running = shell.Start({}, &desktop);
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Stopped retrying", 1)) << shell.AllLogs(*running);
    EXPECT_TRUE(desktop.Shows(
        *running, fmt::format("Your database in {} was made by PostgreSQL 12", shell.Root("pgdata"))))
        << shell.Log();
    EXPECT_TRUE(desktop.Shows(*running, "Retry"));
    EXPECT_TRUE(desktop.Shows(*running, "to go back to the old one, put both back in their places"));
    EXPECT_TRUE(desktop.Shot(ShotPath("desktop-start-page-other-postgres-version.png")));
    EXPECT_EQ(shell.Read("pgdata/PG_VERSION"), "12\n");

    // The other advice: the old folder moved aside, Retry makes a new cluster and keeps the old one's
    // credentials for its return.
    const std::string credentials = shell.Read("postgres.env");
    Must(os::Rename(shell.Root("pgdata"), shell.Root("pgdata.old")));
    ASSERT_EQ(desktop.Act({"press", std::to_string(running->ID()), "Retry"}), 0) << shell.Log();
    ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 1)) << shell.Log();
    std::string kept;
    for (const os::DirEntry& entry : Must(os::ReadDir(shell.Root())))
      if (entry.Name.starts_with("postgres.env.before-")) kept = entry.Name;
    ASSERT_FALSE(kept.empty()) << shell.Log();
    EXPECT_EQ(shell.Read(kept), credentials);
    EXPECT_NE(shell.Read("postgres.env"), credentials);
    running->Signal("TERM");
    EXPECT_EQ(running->Wait(), 0) << running->Output();
  }
}

}  // namespace
}  // namespace qv::test
