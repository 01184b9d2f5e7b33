#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// A dashboard and a worker that answer every GET on the port their variable names.
constexpr std::string_view kServer = R"(import http.server, os, sys
port = int(os.environ[sys.argv[1]])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

// The shell beside a runtime of scripted services, with a home and a database of its own settings.
class DesktopShell {
 public:
  DesktopShell() {
    const std::string app = dir_.Mkdir("app");
    Must(os::CopyFile(ProgramPath("quorvantelisk-desktop"), path::Join(app, "quorvantelisk-desktop")));
    Must(os::Chmod(path::Join(app, "quorvantelisk-desktop"), 0755));
    const std::string server = dir_.Write("app/runtime/serve.py", kServer);
    dir_.Write("app/runtime/bin/quorvantelisk-worker", "#!/bin/sh\nexec python3 " + server + " WORKER_PORT\n",
               0755);
    dir_.Write("app/runtime/bin/quorvantelisk-admin", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("app/runtime/node/node", "#!/bin/sh\nexec python3 " + server + " WEB_PORT\n", 0755);
    dir_.Mkdir("app/runtime/apps/web");
    dir_.Write(
        "home/.quorvantelisk/.env",
        fmt::format("DATABASE_URL=postgres://quorvantelisk@127.0.0.1:1/none\nWEB_PORT={}\nWORKER_PORT={}\n",
                    FreePort(), FreePort()));
  }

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
      const std::string lock = os::ReadFile(dir_.Path("home/.quorvantelisk/run/children.lock")).value_or("");
      for (const std::string_view line : Split(lock, "\n")) {
        const std::vector<std::string_view> fields = Split(line, " ");
        if (fields.size() >= 2 && (fields[0] == "worker" || fields[0] == "web")) {
          pids.push_back(static_cast<proc::Pid>(std::stoul(std::string(fields[1]))));
        }
      }
      return pids.size() == 2;
    }));
    return pids;
  }

  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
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

}  // namespace
}  // namespace qv::test
