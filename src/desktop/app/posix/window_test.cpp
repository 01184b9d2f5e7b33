/*
 * Drives the shell's GTK window on a virtual X server: a failing boot, closing and a second start,
 * the sign-in to a dashboard, and the tray with its dialog and notification. The tests build the
 * application from the program's own configuration and setup step, then run the event loop on the
 * test's thread while a driver thread acts and waits. The driver reaches windows and tray through
 * tasks posted to the loop and ends the test by posting an exit. What it found is kept in local
 * variables and checked once the loop has ended and the threads are joined.
 */
#include "desktop/app/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/path.h"
#include "desktop/app/config.h"
#include "desktop/app/dictation.h"
#include "desktop/app/run.h"
#include "desktop/commands/commands.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/app.h"
#include "desktop/frame/gtk.h"
#include "desktop/frame/headless.h"
#include "desktop/frame/instance.h"
#include "desktop/frame/posix/dbus_testing.h"
#include "desktop/frame/posix/xvfb_testing.h"
#include "desktop/host/signin.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"
#include "desktop/tray/tray.h"
#include "os/env.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

// The pictures of the real window stay beside the test programs' other output.
std::string ShotPath(std::string_view name) {
  // For a program in build/bin the folder is build/Testing/shots. If the program's path is
  // unknown, the place is worked out from the current folder instead. A folder that cannot be made
  // is not reported here; the picture is then missing when the test looks for it.
  const std::string folder = path::Join(path::Dir(os::Executable().value_or(".")), "..", "Testing", "shots");
  os::MkdirAll(folder).Ignore();
  return path::Join(folder, name);
}

// The program's X server, and an environment in which GTK and WebKit run on it alone.
class AppWindowUnixTest : public ::testing::Test {
 protected:
  // The variables have to be in place before a test makes its GTK body, because GTK picks its
  // display when it is opened.
  void SetUp() override {
    ASSERT_TRUE(display_.Running()) << "Xvfb is needed (scripts/setup installs it): " << display_.Problem();
    env_.Set("DISPLAY", display_.Display());
    // Set to empty rather than left alone, so that GTK does not open a Wayland session of the
    // machine ahead of the X server.
    env_.Set("WAYLAND_DISPLAY", "");
    // The home and runtime folders belong to the test program, which keeps the application's files
    // out of the user's own. The tray test relies on this when it looks for the icon file.
    env_.Set("HOME", frame::test::ProgramHome());
    env_.Set("XDG_RUNTIME_DIR", frame::test::ProgramHome());
    env_.Set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    env_.Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  }

  const test::TempDir root_;
  // A reference, because the X server is the program's and serves its tests in turn, while the
  // folder and the environment are made anew for each test.
  const frame::test::Xvfb& display_ = frame::test::ProgramDisplay();
  test::ScopedEnv env_;
};

// The boot is played by a function that reports one phase, waits and then reports a crash. The
// test passes when the page goes on asking for the status after that crash, which shows that it is
// still running and has not given up on the shell.
TEST_F(AppWindowUnixTest, TheRealWindowShowsTheStartPageThroughABootAndItsFailure) {
  auto body = frame::MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();

  auto supervisor = std::make_shared<supervisor::SupervisorState>();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // (command, page)
  std::atomic<bool> failed = false;
  std::atomic<int> after_failure = 0;
  const frame::Dispatcher commands = commands::MakeDispatcher({});
  ThreadGroup threads;
  auto built = frame::Builder(AppConfiguration())
                   .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
                   .Manage(supervisor)
                   .Manage(std::make_shared<startup::ContextState>())
                   .Permissions(commands::Permissions())
                   .Grants(commands::Grants())
                   .Commands([&](const frame::Invocation& call) {
                     {
                       // The lock covers only the record; it is released before the real
                       // dispatcher gets the call.
                       const std::scoped_lock lock(mutex);
                       calls.emplace_back(call.Command(), call.Page());
                     }
                     // The flag is raised after the crashed status is stored, so a poll counted
                     // here is one that was asked when the failure could already be read.
                     if (failed && call.Command() == "shell_status") ++after_failure;
                     return commands(call);
                   })
                   .OnWindowEvent(HandleWindowEvent)
                   .Setup([&](frame::App& app) {
                     // A boot that reaches the schema and then fails, in place of the real start-up.
                     return SetupStep(app, threads, [&app, &supervisor, &failed](std::string) {
                       supervisor::SetShellStatus(
                           *supervisor, {.State = supervisor::ServiceState::kStarting, .Phase = "migrating"});
                       // Holds the boot in the migrating phase for 2 s. The setup step runs this
                       // function on a thread of the group, so the event loop stays free and the
                       // page can ask for the status meanwhile.
                       std::this_thread::sleep_for(std::chrono::seconds(2));
                       supervisor::ShellStatus crashed{
                           .State = supervisor::ServiceState::kCrashed,
                           .Phase = "worker",
                           .Message = "the worker ended: Some(1)",
                           .LogTail = {"worker: cannot reach the database", "worker: exit 1"}};
                       // Stored before the event goes out, so that a page which asks for the
                       // status on hearing the event gets the crashed one.
                       supervisor::SetShellStatus(*supervisor, crashed);
                       app.Emit("shell://status", supervisor::ShellStatusToJson(crashed)).Ignore();
                       failed = true;
                     });
                   })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  frame::App& app = **built;
  const std::string shot = ShotPath("start-page-failed.png");
  // A picture of an earlier run is taken away; otherwise the check at the end could find that one.
  os::Remove(shot).Ignore();
  std::jthread driver([&] {
    // At most 600 waits of 100 ms, about 60 s, for two polls. The exit is posted in either case,
    // so a silent page fails the test instead of hanging it.
    for (int i = 0; i < 600 && after_failure < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.Post([&] {
      // The picture is taken in the same task as the exit and ahead of it, while the window is
      // still there.
      if (const auto main = app.GetWindow("main")) frame::SaveSnapshot(*main, shot).Ignore();
      // The exit code carries the outcome out of the loop: 0 after two polls, 7 when the time ran
      // out.
      app.Exit(after_failure >= 2 ? 0 : 7);
    });
  });
  const int code = app.Run({});
  driver.join();
  // The boot thread uses the application and the test's variables by reference. The group is
  // declared before the application and would be destroyed after it, so it is joined by hand here.
  threads.Join();
  EXPECT_EQ(code, 0) << "the page did not poll the status after the failure";
  const std::scoped_lock lock(mutex);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().first, "shell_status");
  // The commands must all have come from the start page bundled with the program, as this window
  // is never sent elsewhere.
  for (const auto& [command, page] : calls)
    EXPECT_EQ(page, "quorvantelisk://localhost/index.html") << command;
  const auto picture = os::Stat(shot);
  ASSERT_TRUE(picture) << shot;
  // The size tells only that a file with some content was written; the picture itself is not
  // compared with anything.
  EXPECT_GT(picture->Size, 1000);
}

// Runs `task` on the frame's event loop and gives its answer.
template <typename F>
auto OnLoop(frame::App& app, F task) {
  // The caller blocks until the loop has run the task, which is why the task may capture locals by
  // reference. It must not be called on the loop's own thread: that thread would wait for a task
  // which only it can run. The task has to return a value, as a void one does not compile here.
  std::promise<decltype(task())> answer;
  auto future = answer.get_future();
  app.Post([&] { answer.set_value(task()); });
  return future.get();
}

TEST_F(AppWindowUnixTest, ClosingTheRealWindowHidesItAndASecondStartShowsItAndEnds) {
  auto body = frame::MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();

  // Both starts are given this folder, which is how the second one finds the first although both
  // live in the same process.
  const std::string run = root_.Path("run");
  ThreadGroup threads;
  auto built = frame::Builder(AppConfiguration())
                   .SingleInstance(run,
                                   [&threads](frame::App& app, const frame::SecondStart&) {
                                     threads.Spawn([&app] { ShowMainWindow(app); });
                                   })
                   .Manage(std::make_shared<supervisor::SupervisorState>())
                   .Manage(std::make_shared<startup::ContextState>())
                   .Permissions(commands::Permissions())
                   .Grants(commands::Grants())
                   .Commands(commands::MakeDispatcher({}))
                   .OnWindowEvent(HandleWindowEvent)
                   .Setup([&](frame::App& app) { return SetupStep(app, threads, [](std::string) {}); })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  frame::App& app = **built;

  // A window that is gone counts as not visible, the same as a hidden one. The test therefore
  // looks separately at whether the window still exists after the close.
  const auto visible = [&] {
    return OnLoop(app, [&] {
      const auto main = app.GetWindow("main");
      return main != nullptr && main->Visible();
    });
  };
  const auto waitFor = [&](bool shown) {
    // Up to 100 waits of 100 ms, about 10 s. The state is read once more at the end, so the answer
    // is what holds then and not merely that the loop stopped.
    for (int i = 0; i < 100 && visible() != shown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return visible() == shown;
  };
  bool shown_first = false, hidden = false, still_there = false, shown_again = false;
  Status second;
  std::jthread driver([&] {
    shown_first = waitFor(true);
    OnLoop(app, [&] { return frame::RequestClose(*app.GetWindow("main")); }).Ignore();
    hidden = waitFor(false);
    // Tells a hidden window from a destroyed one, which the wait above cannot do.
    still_there = OnLoop(app, [&] { return app.GetWindow("main") != nullptr; });
    // A second start of the program: it hands its start to this one and ends.
    auto again = frame::Builder(AppConfiguration())
                     .SingleInstance(run, [](frame::App&, const frame::SecondStart&) {})
                     .WithBody(frame::MakeHeadlessBody())
                     .ResourceDir(root_.Path())
                     .Build();
    // Handing over arrives as an error of Build, and that error is the wanted result. A build that
    // succeeds becomes an empty status, which fails the check below with "the second start ran".
    second = again ? Status{} : Status(again.error());
    shown_again = waitFor(true);
    app.Post([&] { app.Exit(0); });
  });
  EXPECT_EQ(app.Run({}), 0);
  driver.join();
  // The second start's callback spawned a thread that uses the application, so the group is joined
  // before the application goes out of scope.
  threads.Join();
  EXPECT_TRUE(shown_first);
  EXPECT_TRUE(hidden) << "closing the window did not hide it";
  EXPECT_TRUE(still_there) << "closing the window destroyed it";
  EXPECT_TRUE(second.Is(frame::kErrHandedOver))
      << (second ? "the second start ran" : second.error().Message());
  EXPECT_TRUE(shown_again) << "the second start did not show the window";
}

// The dashboard's stand-in page: it listens to the shell's status, calls the eleven commands and tries one
// of the frame's own services, and tells the test what it heard through the commands it may call.
constexpr std::string_view kDashboardPage = R"(<!doctype html><html><body><script>
var q = window.__QUORVANTELISK__;
var calls = [['shell_status', {}], ['retry_boot', {}], ['open_logs', {}], ['app_version', {}],
  ['dictation_start', {lang: 5}], ['dictation_stop', {}], ['dictation_status', {}],
  ['dictation_select_model', {model: 'none'}], ['dictation_select_language', {language: 'xx'}],
  ['dictation_download_model', {model: 'none'}], ['ui_language_changed', {language: 'ko'}]];
q.event.listen('shell://status', function (e) {
  q.core.invoke('app_version', {heard: e.event + ' ' + e.payload.state});
}).then(function () {
  return calls.reduce(function (done, call) {
    return done.then(function () {
      return q.core.invoke(call[0], call[1]).catch(function () {});
    });
  }, Promise.resolve());
}).then(function () {
  return q.shell.open('https://example.com/');
}).then(function () {
  q.core.invoke('app_version', {report: 'shell.open allowed'});
}, function (e) {
  q.core.invoke('app_version', {report: 'shell.open refused'});
});
</script></body></html>)";

// A page on a port that no grant names: its call is refused, and it takes the refusal to the dashboard.
constexpr std::string_view kOtherPage = R"(<!doctype html><html><body><script>
window.__QUORVANTELISK__.core.invoke('app_version', {from: 'other'}).then(function () {}, function (e) {
  location = DASHBOARD + 'refused?text=' + encodeURIComponent(String(e));
});
</script></body></html>)";

// Two fake servers give two ports and so two origins, of which the first is the dashboard that the
// shell signs in to. The pages cannot speak to the test directly: the dashboard's page reports
// through the arguments of app_version, and the other page, whose call is refused, carries the
// refusal to the dashboard's server as a query.
TEST_F(AppWindowUnixTest, TheWindowSignsInToADashboardOnAnotherPortWhosePageCallsTheCommands) {
  // Cleared so that dictation settings in the environment of whoever runs the tests do not change
  // what the commands do.
  for (const char* key : {"DICTATION_LANGUAGE", "DICTATION_MODEL_BASE_URL", "DICTATION_ON_DEVICE",
                          "DICTATION_STT_URL", "DICTATION_LOCAL_PORT"}) {
    env_.Set(key, "");
  }
  auto body = frame::MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();

  test::HttpFake dashboard;
  dashboard.On("GET /", 200, std::string(kDashboardPage), {{"Content-Type", "text/html; charset=utf-8"}});
  // The sign-in address sends the window on to the dashboard's page, so the calls of that page
  // begin only after a sign-in request was made.
  dashboard.On("GET /api/auth/desktop", test::RedirectTo("/"));
  dashboard.On("GET /refused", 200, "refused", {{"Content-Type", "text/plain"}});
  test::HttpFake other;
  std::string other_page(kOtherPage);
  // The dashboard's port is known only now that its server runs, so its address is put into the
  // script here, quoted as a string. The 9 is the length of the word DASHBOARD, which occurs once
  // in the page.
  other_page.replace(other_page.find("DASHBOARD"), 9, fmt::format("'{}'", dashboard.URL("/")));
  other.On("GET /", 200, other_page, {{"Content-Type", "text/html; charset=utf-8"}});

  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;  // (command, page, arguments)
  const frame::Dispatcher commands = commands::MakeDispatcher(ShellDictation().Commands);
  auto state = std::make_shared<dictation::DictationState>();
  ThreadGroup threads;
  auto built = frame::Builder(AppConfiguration())
                   .Manage(std::make_shared<supervisor::SupervisorState>())
                   .Manage(std::make_shared<startup::ContextState>())
                   .Manage(state)
                   .Permissions(commands::Permissions())
                   .Grants(commands::Grants())
                   .Commands([&](const frame::Invocation& call) {
                     {
                       const std::scoped_lock lock(mutex);
                       // Recorded ahead of any answer, so the list holds what reached the handler,
                       // including calls that then fail.
                       calls.emplace_back(call.Command(), call.Page(), json::Encode(call.Args()));
                     }
                     // Both would reach outside the test: a new start-up, and the system's file manager.
                     if (call.Command() == "retry_boot" || call.Command() == "open_logs") {
                       // The page waits for each call to settle before it makes the next, so these
                       // two need an answer as well; without one the chain would stop at
                       // retry_boot.
                       call.Resolve(nullptr);
                       return true;
                     }
                     return commands(call);
                   })
                   .OnWindowEvent(HandleWindowEvent)
                   .Setup([&](frame::App& app) { return SetupStep(app, threads, [](std::string) {}); })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  frame::App& app = **built;

  // Looks only at the encoded arguments, not at command names or pages.
  const auto seen = [&](std::string_view text) {
    const std::scoped_lock lock(mutex);
    return std::ranges::any_of(
        calls, [&](const auto& call) { return std::get<2>(call).find(text) != std::string::npos; });
  };
  // One limit for the whole exchange: a web view under a sanitizer on a busy machine can take long to start.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  const auto waitFor = [&](std::string_view text) {
    // The limit is a fixed point in time shared by the waits, so what the first one uses up is no
    // longer there for the later ones.
    while (!seen(text) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return seen(text);
  };
  startup::ShellContext shell;
  shell.WebPort = static_cast<uint16_t>(dashboard.Port());
  *shell.ApiToken.Lock() = "token-of-the-test";
  bool reported = false, heard = false;
  std::string language;
  std::jthread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app.Post([&] { host::DashboardLoginUrl(app, shell); });
    // The text is part of both reports, allowed and refused, so the wait ends with either; the
    // checks below tell which one came.
    reported = waitFor("shell.open");
    // Sent only after the page's report. The page starts its calls once its listener is in place,
    // so by now it cannot miss the event.
    app.Emit("shell://status", supervisor::ShellStatusToJson({.State = supervisor::ServiceState::kRunning}))
        .Ignore();
    heard = waitFor("heard");
    // Read while the dashboard's page is still shown; its call of ui_language_changed set the
    // language to ko.
    language = OnLoop(app, [&] { return tray::CurrentUiLanguage(app); });
    app.Post([&] { app.Navigate(other.URL("/")); });
    // The refusal comes back as a request to the dashboard's server and not as a command, so this
    // counts requests, up to the same limit.
    while (dashboard.Count("GET /refused") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.Post([&] { app.Exit(0); });
  });
  EXPECT_EQ(app.Run({}), 0);
  driver.join();
  threads.Join();
  // The test kept its own pointer to the dictation state, so it can end the background work after
  // the loop and the threads are done.
  state->StopBackground();

  ASSERT_TRUE(reported) << "the dashboard's page did not finish its calls";
  EXPECT_TRUE(heard) << "the dashboard's page did not hear shell://status";
  EXPECT_TRUE(seen("shell.open refused"));
  EXPECT_FALSE(seen("shell.open allowed"));
  ASSERT_EQ(dashboard.Count("GET /refused"), 1u) << "the page on another port did not report its refusal";
  // The refused page sent the text of its error along, so this checks the words a page gets to
  // read: the command, the window and the address of the caller.
  EXPECT_THAT(dashboard.Last("GET /refused").Query("text"),
              ::testing::HasSubstr(
                  fmt::format("command app_version not allowed on window \"main\" at {}", other.URL("/"))));
  // Calls are recorded as soon as they reach the handler, so a missing entry means that the frame
  // turned the call away before that.
  EXPECT_FALSE(seen("other")) << "a page on another port reached a command";
  const std::string page = dashboard.URL("/");
  // Taken only after the last use of seen, which locks the same mutex; locking it any earlier
  // would block the test on itself.
  const std::scoped_lock lock(mutex);
  std::vector<std::string> reached;
  for (const auto& [command, from, args] : calls) {
    // The start page in the same window makes calls too, and these do not count for the dashboard.
    if (from != page) continue;
    // app_version is called several times, for itself and for the reports, so repeated names are
    // dropped before the comparison.
    if (std::ranges::find(reached, command) == reached.end()) reached.push_back(command);
  }
  std::vector<std::string> expected(commands::kCommandNames.begin(), commands::kCommandNames.end());
  std::ranges::sort(reached);
  std::ranges::sort(expected);
  // Both lists are sorted, so the order of the calls does not matter. A command added to
  // kCommandNames fails this check until the dashboard's page above calls it too.
  EXPECT_EQ(reached, expected);
  // The dashboard's sign-in got a ticket for the token, never the token itself.
  const auto signin = dashboard.Last("GET /api/auth/desktop");
  // The token has a telling text so that it can be searched for in the whole address of the
  // sign-in request.
  EXPECT_EQ(signin.Target.find("token-of-the-test"), std::string::npos);
  EXPECT_FALSE(signin.Query("ticket").empty());
  EXPECT_EQ(language, "ko");
}

// The tray, the dialogs and the notifications of the GTK body, on a private session bus with a stand-in for
// the desktop's notification server: the window and the tray carry the mark, the menu is built as the tray
// says, a click reaches the tray's handler, its question is answered in a real dialog and the answer's
// notification reaches the server.
TEST_F(AppWindowUnixTest, TheRealTrayMenuDialogAndNotificationOnTheSessionBus) {
  const frame::test::SessionBus bus(root_.Path());
  ASSERT_TRUE(bus.Running()) << "dbus-daemon is needed: " << bus.Problem();
  // Set before the body is made, so that connections to the session bus opened from then on go to
  // the private one and not to the user's.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  frame::test::NotificationServer notifications(bus.Address());
  ASSERT_TRUE(notifications.Serving()) << notifications.Problem();
  // The runtime folder is the program's, so an icon that an earlier test wrote is taken away.
  const std::string tray_icon_path = path::Join(frame::test::ProgramHome(), "quorvantelisk", "tray.png");
  os::Remove(tray_icon_path).Ignore();
  auto body = frame::MakeGtkBody();
  ASSERT_NE(body, nullptr) << "GTK cannot open " << display_.Display();

  // Attached to a console installation's dashboard, so that the dictation item asks before it writes.
  auto shell = std::make_shared<startup::ShellContext>();
  shell->LocalSttPort = 8790;
  *shell->OwnsServices.Lock() = false;
  shell->Paths.EnvFile = root_.Path("console/.env");
  // Only the folder is made here; the file itself comes from the answer to the dialog.
  ASSERT_OK(os::MkdirAll(root_.Path("console")));
  auto context = std::make_shared<startup::ContextState>();
  // Stored before the application is built, so the setup step already finds it when it builds the
  // tray.
  context->Store(shell);
  ThreadGroup threads;
  auto built = frame::Builder(AppConfiguration())
                   .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
                   .Manage(std::make_shared<supervisor::SupervisorState>())
                   .Manage(context)
                   .Setup([&](frame::App& app) { return SetupStep(app, threads, [](std::string) {}); })
                   .WithBody(std::move(body))
                   .ResourceDir(root_.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  frame::App& app = **built;

  std::vector<int> icons;
  std::vector<std::string> menu;
  Status clicked;
  Result<std::string> question = std::string();
  std::vector<frame::test::NotificationServer::Shown> shown;
  std::jthread driver([&] {
    icons = OnLoop(app, [&] { return frame::WindowIconWidths(*app.GetWindow("main")); });
    menu = OnLoop(app, [&] { return frame::TrayMenuLines(app.Platform(), "main"); });
    clicked = OnLoop(app, [&] {
      return frame::ClickTrayItem(app.Platform(), "main", "On-device dictation for the console…");
    });
    // The question comes on a later turn of the loop.
    for (int i = 0; i < 100; ++i) {
      question =
          OnLoop(app, [&] { return frame::PressDialogButton("On-device dictation", "Use on-device"); });
      if (question) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waiting for the notification keeps the application running until the answer has been carried
    // out; an exit straight after the press could come first.
    shown = notifications.WaitFor(1);
    app.Post([&] { app.Exit(0); });
  });
  EXPECT_EQ(app.Run({}), 0);
  driver.join();
  threads.Join();

  // The window's icon sizes are compared without regard to their order.
  std::ranges::sort(icons);
  EXPECT_EQ(icons, (std::vector<int>{32, 256}));
  const auto tray_icon = os::ReadFile(tray_icon_path);
  ASSERT_TRUE(tray_icon) << "the tray's icon was not written";
  EXPECT_EQ(*tray_icon, frame::MarkFiles()[0].Content);

  // A lower bound of 34 lines, so the language lists may grow. It also keeps the slices below, the
  // first seven lines and the last two, inside the list.
  ASSERT_GE(menu.size(), 9u + 10u + 15u);
  // In these lines a trailing > marks a submenu, whose entries are indented, and [x] marks the
  // chosen entry.
  EXPECT_THAT(
      std::vector<std::string>(menu.begin(), menu.begin() + 7),
      ::testing::ElementsAre("Open Quorvantelisk", "---", "Starting… (disabled)", "Pause queue (disabled)",
                             "---", "Interface language >", "  [x] Auto (browser)"));
  EXPECT_THAT(menu, ::testing::Contains("  [ ] العربية (الإمارات)"));
  EXPECT_THAT(menu, ::testing::Contains("Dictation language >"));
  EXPECT_THAT(menu, ::testing::Contains("  [x] Auto-detect"));
  EXPECT_THAT(std::vector<std::string>(menu.end() - 2, menu.end()),
              ::testing::ElementsAre("On-device dictation for the console…", "Quit Quorvantelisk"));

  ASSERT_OK(clicked);
  ASSERT_TRUE(question) << question.error().Message();
  EXPECT_THAT(*question,
              ::testing::StartsWith("Transcribe the console dashboard's dictation on this computer"));
  // The question has to name the file that a yes will change.
  EXPECT_THAT(*question, ::testing::HasSubstr(shell->Paths.EnvFile));
  // Asserted, since the checks that follow read the first entry.
  ASSERT_EQ(shown.size(), 1u) << "no notification reached the server";
  EXPECT_EQ(shown[0].Application, "Quorvantelisk");
  EXPECT_EQ(shown[0].Summary, "Quorvantelisk");
  EXPECT_EQ(shown[0].Body, "Done. Restart the Quorvantelisk service (quorvantelisk restart) to apply.");
  EXPECT_THAT(root_.Read("console/.env"),
              ::testing::HasSubstr("DICTATION_STT_URL=http://127.0.0.1:8790/v1\n"));
}

}  // namespace
}  // namespace qv::app
