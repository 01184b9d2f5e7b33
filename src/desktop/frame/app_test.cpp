/*
 * Drives a real App from outside through the headless body, which plays the pages and the user and
 * records what reached the platform. Build gives each test its own application with one granted
 * window; the test then calls in as a page through Invoke, or acts on the App directly, and
 * compares the answers and records. Most tests run on a single thread without an event loop. The
 * dialog and exit tests start a second thread, because there a call blocks until the test thread
 * acts.
 */
#include "desktop/frame/app.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/frame/headless.h"

namespace qv::frame {
namespace {

// The address picks the grant that covers a call: this one falls under "local", kDashboard under
// "dashboard". Only "local" carries the dialog, exit, restart and shell permissions.
constexpr std::string_view kStartPage = "quorvantelisk://localhost/index.html";
constexpr std::string_view kDashboard = "http://127.0.0.1:3200/";

// Page points into the body that Application owns, so it must not be used once Application is
// gone.
struct Built {
  std::unique_ptr<App> Application;
  Headless* Page = nullptr;
};

// An application of one command, `echo`, granted to "main" from the bundle and the dashboard's port.
Built Build(std::vector<std::string>* seen = nullptr) {
  // The raw pointer has to be taken before WithBody moves the body away; afterwards `body` is
  // null.
  auto body = std::make_unique<Headless>();
  Headless* page = body.get();
  // The grants name just "allow-app-commands", which lists no command itself and reaches `echo`
  // through its include of "allow-echo", so each successful echo also exercises nested
  // permissions.
  auto app =
      Builder({.ProductName = "Quorvantelisk", .Version = "2.0.267"})
          .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
          .Permissions({{.Id = "allow-echo", .Allow = {"echo"}},
                        {.Id = "allow-app-commands", .Includes = {"allow-echo"}}})
          .Grants({{.Name = "dashboard",
                    .Windows = {"main"},
                    .Pages = {"http://127.0.0.1:3200/*", "http://localhost:3200/*"},
                    .Permissions = {"allow-app-commands", std::string(kEventPermission)}},
                   {.Name = "local",
                    .Windows = {"main"},
                    .Pages = {std::string(kBundlePattern)},
                    .Permissions = {"allow-app-commands", std::string(kCorePermission),
                                    std::string(kDialogPermission), std::string(kExitPermission),
                                    std::string(kRestartPermission), std::string(kShellOpenPermission)}}})
          .Commands([seen](const Invocation& call) {
            // False means the command is not known here, which the caller gets as "command ... not
            // found". A known command with bad arguments is rejected instead and still returns
            // true.
            if (call.Command() != "echo") return false;
            if (seen != nullptr) seen->push_back(call.Page());
            auto text = call.Text("text");
            if (!text) {
              call.Reject(text.error().Message());
            } else {
              call.Resolve(json::Value(*text));
            }
            return true;
          })
          .ResourceDir(".")
          .WithBody(std::move(body))
          .Build();
  EXPECT_TRUE(app) << app.error().Message();
  auto window = (*app)->OpenWindow({.Label = "main", .Page = "index.html"}, {});
  EXPECT_TRUE(window);
  // Moving the unique_ptr leaves the App and its body where they are, so `page` stays valid.
  return {std::move(*app), page};
}

TEST(FrameAppTest, PagesCallCommandsThroughTheGrants) {
  std::vector<std::string> seen;
  Built built = Build(&seen);
  Headless& page = *built.Page;
  EXPECT_EQ(page.Invoke("main", kStartPage, "echo", R"({"text":"hi"})"), "\"hi\"");
  EXPECT_EQ(page.Invoke("main", "http://localhost:3200/tasks", "echo", R"({"text":"x"})"), "\"x\"");
  // The host matches the dashboard grant but the port does not: 3300 against the pattern's 3200.
  // The port therefore counts as part of the page's identity.
  const auto other_port = page.Invoke("main", "http://127.0.0.1:3300/", "echo", R"({"text":"x"})");
  ASSERT_FALSE(other_port);
  EXPECT_EQ(other_port.error().Message(),
            "command echo not allowed on window \"main\" at http://127.0.0.1:3300/");
  // The page is a granted one, yet the label "other" is in no grant. Window and page must both
  // match.
  EXPECT_FALSE(page.Invoke("other", kDashboard, "echo", R"({"text":"x"})"));
  EXPECT_EQ(seen.size(), 2U);  // Refused calls never reach the command.

  // This call passes the grants and fails in the command itself, on the misspelt key. It is
  // recorded in `seen` before the argument is read, which is why the count is checked above.
  const auto missing = page.Invoke("main", kDashboard, "echo", R"({"txt":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("echo"), std::string::npos);
  EXPECT_NE(missing.error().Message().find("text"), std::string::npos);
  EXPECT_FALSE(page.Invoke("main", kDashboard, "echo", R"({"text":5})"));
  EXPECT_FALSE(page.Invoke("main", kDashboard, "echo", "[1]"));

  // The permission is defined first, since the grant below refers to it by id.
  ASSERT_TRUE(built.Application->Permissions().Define({.Id = "allow-missing", .Allow = {"missing"}}));
  ASSERT_TRUE(built.Application->AddGrant({.Name = "dashboard-port",
                                           .Windows = {"main"},
                                           .Pages = {"http://127.0.0.1:3300/*"},
                                           .Permissions = {"allow-missing", "allow-app-commands"}}));
  EXPECT_EQ(page.Invoke("main", "http://127.0.0.1:3300/", "echo", R"({"text":"y"})"), "\"y\"");
  // The same unknown command fails in two ways. From the dashboard no grant allows it, so it is
  // refused; from port 3300 it is allowed, reaches the dispatcher and comes back as not found.
  const auto unknown = page.Invoke("main", kDashboard, "missing");
  EXPECT_FALSE(unknown);
  const auto unknown_here = page.Invoke("main", "http://127.0.0.1:3300/", "missing");
  ASSERT_FALSE(unknown_here);
  EXPECT_EQ(unknown_here.error().Message(), "command missing not found");
}

TEST(FrameAppTest, EventsReachTheListeningPagesAndListeners) {
  Built built = Build();
  App& app = *built.Application;
  Headless& page = *built.Page;
  std::vector<std::string> heard;
  app.Listen("shell://status", [&](std::string_view payload) { heard.emplace_back(payload); });
  ASSERT_TRUE(page.Invoke("main", kDashboard, "frame|event.listen", R"({"event":"shell://status"})"));
  EXPECT_FALSE(page.Invoke("main", kDashboard, "frame|event.listen", R"({"event":"bad name"})"));
  ASSERT_TRUE(app.Emit("shell://status", R"({"state":"running"})"));
  ASSERT_TRUE(app.Emit("ui-language-changed", "\"de\""));  // Nobody listens in a page.
  EXPECT_FALSE(app.Emit("no spaces", "null"));
  ASSERT_TRUE(
      page.Invoke("main", kDashboard, "frame|event.emit", R"({"event":"shell://status","payload":{"a":1}})"));
  // Sending to a window that does not exist succeeds and reaches nobody. The in-process listener
  // does not hear it either, as `heard` shows below.
  ASSERT_TRUE(app.EmitTo("elsewhere", "shell://status", "1"));
  const auto events = page.PageEvents();
  // Four sends succeeded but two arrive: "ui-language-changed" has no listening page, and
  // "elsewhere" is no window.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].Window, "main");
  EXPECT_EQ(events[0].Payload, R"({"state":"running"})");
  EXPECT_EQ(events[1].Payload, R"({"a":1})");
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"state":"running"})", R"({"a":1})"}));
}

TEST(FrameAppTest, EventsStopWhenTheWindowLeavesTheGrantedPages) {
  Built built = Build();
  App& app = *built.Application;
  Headless& page = *built.Page;
  ASSERT_TRUE(page.Invoke("main", kStartPage, "frame|event.listen", R"({"event":"shell://status"})"));
  const auto window = app.GetWindow("main");
  ASSERT_TRUE(window);
  // A page of another origin in the same window hears nothing that the start page listened for.
  ASSERT_TRUE(window->Navigate("http://127.0.0.1:1/elsewhere"));
  ASSERT_TRUE(app.Emit("shell://status", "1"));
  EXPECT_TRUE(page.PageEvents().empty());
  // Going back is enough to hear events again, without a second event.listen: the registration
  // outlives the detour, and the page's address decides at each send. Event "1" is not kept for
  // later, so "2" arrives alone.
  ASSERT_TRUE(window->Navigate(std::string(kStartPage)));
  ASSERT_TRUE(app.Emit("shell://status", "2"));
  ASSERT_EQ(page.PageEvents().size(), 1U);
  EXPECT_EQ(page.PageEvents()[0].Payload, "2");
}

TEST(FrameAppTest, FrameServicesAnswerTheStartPage) {
  Built built = Build();
  Headless& page = *built.Page;
  EXPECT_EQ(page.Invoke("main", kStartPage, "frame|app.version"), "\"2.0.267\"");
  std::promise<Result<std::string>> asked;
  // Invoke returns only once the dialog is answered, so it needs its own thread; on the test
  // thread it would wait for an Answer that never comes.
  std::thread caller([&] {
    asked.set_value(page.Invoke("main", kStartPage, "frame|dialog.message",
                                R"({"message":"Go on?","title":"Question","buttons":"ok_cancel"})"));
  });
  while (page.OpenDialogs().empty()) std::this_thread::yield();
  EXPECT_EQ(page.OpenDialogs()[0].Title, "Question");
  // The page sent no label; "Cancel" follows from the "ok_cancel" buttons.
  EXPECT_EQ(page.OpenDialogs()[0].CancelLabel, "Cancel");
  ASSERT_TRUE(page.Answer(true));
  caller.join();
  EXPECT_EQ(asked.get_future().get(), "true");

  EXPECT_TRUE(page.Invoke("main", kStartPage, "frame|shell.open", R"({"address":"https://example.test/"})"));
  // Pages may open web addresses but neither plain paths nor file addresses. The list of opened
  // addresses below confirms that both refusals happened before the body was asked.
  const auto file = page.Invoke("main", kStartPage, "frame|shell.open", R"({"address":"/usr/bin/xterm"})");
  EXPECT_FALSE(file);
  EXPECT_FALSE(page.Invoke("main", kStartPage, "frame|shell.open", R"({"address":"file:///etc/passwd"})"));
  EXPECT_EQ(page.OpenedAddresses(), std::vector<std::string>{"https://example.test/"});
}

TEST(FrameAppTest, NewWindowsOfTheFrameGetNoGrants) {
  Built built = Build();
  App& app = *built.Application;
  Headless& page = *built.Page;
  EXPECT_FALSE(app.OpenWindow({.Label = "main"}, {}));  // One window a label.
  // The main window was opened with an empty handler, and the frame then opens the requested
  // window itself under a label of its own. As the grants name "main", even a dashboard page gets
  // nothing there.
  page.OpenFromPage("main", "http://127.0.0.1:3200/help");
  const auto windows = app.Windows();
  ASSERT_EQ(windows.size(), 2U);
  const std::string label = windows[1]->Label();
  EXPECT_NE(label, "main");
  EXPECT_EQ(windows[1]->Address(), "http://127.0.0.1:3200/help");
  EXPECT_FALSE(page.Invoke(label, kDashboard, "echo", R"({"text":"x"})"));

  ASSERT_TRUE(app.OpenWindow({.Label = "guarded"}, [](std::string_view) { return NewWindowAnswer::kDeny; }));
  page.OpenFromPage("guarded", "https://example.test/");
  // Main, the frame's own window and "guarded" make three; the denied request added none.
  EXPECT_EQ(app.Windows().size(), 3U);
}

TEST(FrameAppTest, ExitRequestsPassTheRunEventHandler) {
  Built built = Build();
  App& app = *built.Application;
  Headless& page = *built.Page;
  // Written on the loop thread alone and read after join, so it needs no lock. `requests` and
  // `ready` are polled while the loop runs and must be atomic.
  std::vector<std::string> seen;
  std::atomic<int> requests{0};
  std::atomic<bool> ready{false};
  std::promise<int> code;
  std::thread loop([&] {
    code.set_value(app.Run([&](App&, RunEvent& event) {
      if (event.Type == RunEvent::Kind::kReady) {
        seen.push_back("ready");
        ready = true;
      }
      if (event.Type == RunEvent::Kind::kExit) seen.push_back("exit " + std::to_string(event.Code));
      if (event.Type == RunEvent::Kind::kExitRequested) {
        seen.push_back("request " + std::to_string(event.Code));
        // The first request is held back, as the exit guards do.
        if (requests++ == 0) event.PreventExit = true;
      }
    }));
  });
  while (!ready) std::this_thread::yield();
  // The end of the session arrives as an exit request with code 0. The wait after it keeps the
  // order fixed: if Exit(3) came first, that would be the request held back.
  page.EndSession();
  while (requests < 1) std::this_thread::yield();
  app.Exit(3);
  loop.join();
  EXPECT_EQ(code.get_future().get(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "request 0", "request 3", "exit 3"}));
}

TEST(FrameAppTest, AClosedWindowCanBeKeptAndShownAgain) {
  Built built = Build();
  App& app = *built.Application;
  app.OnWindowEvent([&](WindowEvent& event) {
    if (event.Type == WindowEvent::Kind::kCloseRequested && event.Target->Label() == "main") {
      // Without this the close would go ahead and GetWindow below would find no "main". Hiding
      // alone does not keep the window.
      event.PreventClose = true;
      event.Target->Hide().Ignore();
    }
  });
  built.Page->RequestClose("main");
  const auto main = app.GetWindow("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->Visible());
  ASSERT_TRUE(main->Show());
  EXPECT_TRUE(main->Visible());
}

}  // namespace
}  // namespace qv::frame
