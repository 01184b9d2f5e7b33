#include "desktop/frame/gtk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/frame/app.h"
#include "desktop/frame/body.h"
#include "desktop/frame/log.h"
#include "desktop/frame/posix/xvfb_testing.h"
#include "desktop/frame/testing.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_identity.h"
#include "os/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

// The page reports what it can reach: the interface's answer to a call, and whether the frame's own
// message channel is in its reach, which it must not be.
constexpr std::string_view kPage = R"(<!doctype html><html><head><title>t</title>
<style>body { background: #123; color: #eee; font: 40px sans-serif; }</style>
<script src="probe.js"></script></head><body>Quorvantelisk</body></html>)";
constexpr std::string_view kProbe = R"(
window.addEventListener('load', function () {
  var q = window.__QUORVANTELISK__;
  var direct = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvantelisk)
      ? 'reachable' : 'unreachable';
  q.core.invoke('echo', { text: 'channel ' + direct }).then(function () {
    return q.core.invoke('echo', { text: 'forged', page: 'http://127.0.0.1:3200/' });
  }).then(function () {
    return q.core.invoke('frame|process.exit', { code: 0 });
  }).catch(function (e) { q.core.invoke('echo', { text: 'refused ' + e }); });
});
)";

// The web process that this program started for its windows; 0 when there is none.
os::Pid WebProcessOf(os::Pid parent) {
  for (const os::ProcessIdentity& process : os::DescribeAllProcesses())
    if (process.Parent == parent && process.Name.starts_with("WebKitWebProces")) return process.ID;
  return 0;
}

// The records logged while it lives, from any thread.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](const LogRecord& record) {
      const std::scoped_lock lock(mutex_);
      logged_.push_back(record);
    });
  }
  ~LogCapture() { SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Logged() {
    const std::scoped_lock lock(mutex_);
    return logged_;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> logged_;
};

// Runs `app` until it exits, or for a minute at most, after which it is made to exit with 7.
int RunForAMinuteAtMost(App& app) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) app.Exit(7);
  });
  const int code = app.Run({});
  done = true;
  watchdog.join();
  return code;
}

// The program's X server, and an environment in which GTK and WebKit run on it alone.
class FrameGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Running()) << "Xvfb is needed (scripts/setup installs it): " << display_.Problem();
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display_.Display()},
                                                          {"WAYLAND_DISPLAY", ""},
                                                          {"HOME", test::ProgramHome()},
                                                          {"XDG_RUNTIME_DIR", test::ProgramHome()},
                                                          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                                          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}})
      env_.Set(name, value);
  }

  const qv::test::TempDir root_;
  const test::Xvfb& display_ = test::ProgramDisplay();
  qv::test::ScopedEnv env_;
};

TEST_F(FrameGtkTest, TheStartPageCallsWithItsOwnAddressAndCannotReachTheChannel) {
  LogCapture log;
  auto body = MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();
  g_warning("a warning of GLib's");
  const bool routed = std::ranges::any_of(log.Logged(), [](const LogRecord& record) {
    return record.Target == kGlibTarget && record.Level == LogLevel::kWarn &&
           record.Message.find("a warning of GLib's") != std::string::npos;
  });
  EXPECT_TRUE(routed);

  const std::string page = test::StoredBrotli(kPage);
  const std::string probe = test::StoredBrotli(kProbe);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  const std::string shot = path::Join(root_.Path(), "window.png");
  auto built = Builder({.ProductName = "Quorvantelisk",
                        .Version = "2.0.267",
                        .ContentSecurityPolicy =
                            "default-src 'self' quorvantelisk: quorvantelisk-ipc: http://ipc.localhost; "
                            "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'",
                        .Bundle = {{"/index.html", page}, {"/probe.js", probe}}})
                   .Enable({.Process = true})
                   .Permissions({{.Id = "allow-echo", .Allow = {"echo"}}})
                   .Grants({{.Name = "local",
                             .Windows = {"main"},
                             .Pages = {std::string(kBundlePattern)},
                             .Permissions = {"allow-echo", std::string(kExitPermission)}}})
                   .Commands([&](const Invocation& call) {
                     if (call.Command() != "echo") return false;
                     const std::scoped_lock lock(mutex);
                     calls.emplace_back(call.Page(), call.Text("text").value_or("?"));
                     if (calls.size() == 1) {
                       if (auto main = call.Application().GetWindow("main"))
                         SaveSnapshot(*main, shot).Ignore();
                     }
                     call.Resolve(json::Value());
                     return true;
                   })
                   .Setup([](App& app) -> Status {
                     TRY(app.OpenWindow({.Label = "main",
                                         .Page = "index.html",
                                         .Title = "Quorvantelisk",
                                         .Width = 1440,
                                         .Height = 920},
                                        {}));
                     return {};
                   })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  const int code = RunForAMinuteAtMost(app);
  EXPECT_EQ(code, 0) << "the page did not end the application itself";
  const std::scoped_lock lock(mutex);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0], std::make_pair(std::string("quorvantelisk://localhost/index.html"),
                                     std::string("channel unreachable")));
  EXPECT_EQ(calls[1].first, "quorvantelisk://localhost/index.html");
  const auto picture = os::Stat(shot);
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->Size, 1000);
}

// The web process of a window that ends, as one that crashes, is logged with why, and the window's page is
// loaded again in a new one rather than left blank.
TEST_F(FrameGtkTest, AWebProcessThatEndsIsLoggedAndItsPageLoadedAgain) {
  LogCapture log;
  auto body = MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();
  constexpr std::string_view kLoaded = R"(<!doctype html><html><head><script>
window.addEventListener('load', function () { window.__QUORVANTELISK__.core.invoke('loaded', {}); });
</script></head><body>Quorvantelisk</body></html>)";
  const std::string page = test::StoredBrotli(kLoaded);
  std::atomic<int> loads{0};
  std::atomic<os::Pid> killed{0};
  auto built =
      Builder({.ProductName = "Quorvantelisk",
               .Version = "2.0.267",
               .ContentSecurityPolicy = "script-src 'self' 'unsafe-inline'",
               .Bundle = {{"/index.html", page}}})
          .Permissions({{.Id = "allow-loaded", .Allow = {"loaded"}}})
          .Grants({{.Name = "local",
                    .Windows = {"main"},
                    .Pages = {std::string(kBundlePattern)},
                    .Permissions = {"allow-loaded"}}})
          .Commands([&](const Invocation& call) {
            if (call.Command() != "loaded") return false;
            call.Resolve(json::Value());
            if (++loads == 1) {
              const os::Pid web = WebProcessOf(os::OwnPid());
              killed = web;
              if (web == 0 || !os::KillProcess(web)) call.Application().Exit(3);
            } else {
              call.Application().Exit(0);
            }
            return true;
          })
          .Setup([](App& app) -> Status {
            TRY(app.OpenWindow({.Label = "main", .Page = "index.html", .Title = "Quorvantelisk"}, {}));
            return {};
          })
          .WithBody(std::move(body))
          .ResourceDir(root_.Path())
          .Build();
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  const int code = RunForAMinuteAtMost(app);
  const std::vector<LogRecord> logged = log.Logged();
  ASSERT_NE(killed.load(), 0) << "no web process of this program was found";
  EXPECT_EQ(code, 0) << "the page was not loaded again after its web process ended";
  EXPECT_EQ(loads.load(), 2);
  const bool said = std::ranges::any_of(logged, [](const LogRecord& record) {
    return record.Level == LogLevel::kWarn &&
           record.Message ==
               "[Shell] The web process of the window main ended (it crashed); loading its page "
               "again";
  });
  EXPECT_TRUE(said) << "the end was not logged";
}

// A slow setup runs before the loop does, and a thread that posts meanwhile must not run its task itself,
// beside the setup and away from the toolkit's thread.
TEST_F(FrameGtkTest, ATaskPostedWhileTheSetupRunsWaitsForTheLoop) {
  auto body = MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();

  const std::thread::id loop = std::this_thread::get_id();
  std::atomic<bool> posted{false};
  std::thread::id ran_on;
  std::jthread poster;
  auto built = Builder({.ProductName = "Quorvantelisk", .Version = "2.0.267"})
                   .Setup([&](App& app) -> Status {
                     poster = std::jthread([&] {
                       app.Post([&] {
                         ran_on = std::this_thread::get_id();
                         app.Exit(0);
                       });
                       posted = true;
                     });
                     while (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     return {};
                   })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ((**built).Run({}), 0);
  poster.join();
  EXPECT_EQ(ran_on, loop) << "the task ran on the thread that posted it";
}

// A session that names a display which cannot be opened, and the log records of what happens there. GTK
// opens the display once a process, so these hold for a test program of their own, as each test is run.
class FrameChooseBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("DISPLAY", ":65000");
    env_.Set("WAYLAND_DISPLAY", "");
  }

  std::vector<LogRecord> Logged() { return log_.Logged(); }

 private:
  qv::test::ScopedEnv env_;
  LogCapture log_;
};

// The user is left without a window; the log says which display could not be opened.
TEST_F(FrameChooseBodyTest, ADisplayThatCannotBeOpenedIsLoggedAndTheShellGoesOnWithoutAWindow) {
  const std::unique_ptr<Body> body = ChooseBody();
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->Name(), "gtk");
  const std::vector<LogRecord> logged = Logged();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].Level, LogLevel::kWarn);
  EXPECT_EQ(logged[0].Message, "[Shell] The display :65000 cannot be opened; running without a window");
}

// An error dialog that finds no display is the last thing the shell does: the log must not say it runs on.
TEST_F(FrameChooseBodyTest, AFatalErrorThatFindsNoDisplayDoesNotSayTheShellRunsOn) {
  ShowFatalError("Quorvantelisk", "Quorvantelisk cannot start");
  for (const LogRecord& record : Logged()) ADD_FAILURE() << record.Message;
}

}  // namespace
}  // namespace qv::frame
