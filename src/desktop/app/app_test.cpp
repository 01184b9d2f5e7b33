/*
 * Exercises the desktop program at three levels: its configuration values, the real executable
 * started as a child process, and the setup step run in-process on a headless frame. Each test
 * gets its own home folder through environment variables, so state, locks and settings files stay
 * apart from the user's. The in-process tests build an App, run SetupStep with a thread group and
 * a callback that stands for starting the services, and then drive windows, tray, dialogs and page
 * calls through the headless body. Where work may run on the group's threads, they join it before
 * they look at the outcome.
 */
#include "desktop/frame/app.h"

#include <atomic>
#include <chrono>

#include "base/path.h"
#include "desktop/app/config.h"
#include "desktop/app/run.h"
#include "desktop/app/window.h"
#include "desktop/commands/commands.h"
#include "desktop/frame/body.h"
#include "desktop/frame/headless.h"
#include "desktop/frame/instance.h"
#include "desktop/frame/testing.h"
#include "desktop/host/signin.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"
#include "desktop/tray/tray.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AppSetupTest : public ::testing::Test {
 protected:
  // Both names of the home folder are set, so the same tests work on Windows and elsewhere.
  // Programs started by a test have to find the same home, or they would look for a running
  // instance in another place than the one where the test holds the lock.
  AppSetupTest() {
    env_.Set("HOME", home_.Path());
    env_.Set("USERPROFILE", home_.Path());
    // The single-instance lock's folder on Windows.
    env_.Set("LOCALAPPDATA", home_.Path());
  }

  // The second argument is the resource folder, below which the setup looks for resources/runtime.
  // An App made here has no commands, permissions or grants; the test that needs them uses the
  // Builder.
  std::unique_ptr<frame::App> MakeApp(frame::AppConfig config = AppConfiguration()) {
    return std::make_unique<frame::App>(std::move(config), home_.Path("program"), frame::MakeHeadlessBody());
  }

  // Declared before env_, so the folder outlives the variables that point to it.
  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(AppSetupTest, TheConfigurationHasOneWindowAndThePagePolicy) {
  const frame::AppConfig config = AppConfiguration();
  EXPECT_EQ(config.ProductName, "Quorvantelisk");
  // The version is written out here, in the --version answer and in the app_version reply below; a
  // new version has to change all three.
  EXPECT_EQ(config.Version, "2.0.267");
  EXPECT_EQ(config.Identifier, "app.halvernstead.quorvantelisk.desktop");
  ASSERT_EQ(config.Windows.size(), 1u);
  const frame::WindowConfig& main = config.Windows[0];
  EXPECT_EQ(main.Label, "main");
  EXPECT_EQ(main.Title, "Quorvantelisk");
  EXPECT_EQ(main.Page, "index.html");
  EXPECT_EQ(std::pair(main.Width, main.Height), std::pair(1440, 920));
  // The minimum sizes are optional in the frame's configuration, so the expected numbers are
  // wrapped to give both pairs the same type.
  EXPECT_EQ(std::pair(main.MinWidth, main.MinHeight), std::pair(std::optional(1024), std::optional(700)));
  EXPECT_TRUE(main.Centre && main.Visible && main.Resizable && main.Decorations);
  // The frame must not open the window by itself: the setup step does, and a test below expects no
  // windows when that step fails.
  EXPECT_FALSE(main.CreateAtStart);
  EXPECT_EQ(config.ContentSecurityPolicy,
            "default-src 'self' quorvantelisk: quorvantelisk-ipc: http://ipc.localhost; script-src 'self' "
            "'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
            "quorvantelisk-ipc: http://ipc.localhost");
  // The start page's files are embedded only outside Windows.
  EXPECT_EQ(config.Bundle.size(), os::kWindows ? 0u : 2u);
}

// On Windows the program is one of the graphical subsystem; what it writes still reaches the handles that
// its parent gave it. An argument that it does not take is refused before a running instance hears of it;
// a second start without one hands over and ends with 0.
TEST_F(AppSetupTest, TheProgramAnswersItsVersionAndOnlyAStartWithoutArgumentsHandsOver) {
  const std::string program = test::ProgramPath("quorvantelisk-desktop");
  const auto version = proc::Run(Context::Background(), {program, "--version"});
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->ExitCode, 0);
  EXPECT_EQ(version->Stdout, "quorvantelisk-desktop 2.0.267\n");

  // The test itself plays the running instance: it holds the lock under the place and name that
  // the program works out for this home, and the log collects each start handed to it.
  frame::test::StartLog heard;
  const frame::InstancePlace place =
      frame::PlaceInstance(home_.Path(".quorvantelisk/run"), AppConfiguration().Identifier);
  auto running = frame::InstanceLock::Acquire(place.Folder, place.Name, {}, heard.Handler());
  ASSERT_TRUE(running) << running.error().Message();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--no-such-flag", "file.txt"}}) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), program);
    const auto refused = proc::Run(Context::Background(), argv, {.WorkDir = home_.Path()});
    ASSERT_TRUE(refused) << refused.error().Message();
    // Usage may go to either stream, so both are searched.
    EXPECT_THAT(refused->Stdout + refused->Stderr, HasSubstr("usage: quorvantelisk-desktop")) << args[0];
  }
  // This has to come before the start without arguments, since that one is meant to be heard.
  // Nothing signals that a start was not handed over, so the test can only wait out a second.
  EXPECT_FALSE(heard.First(std::chrono::seconds(1))) << "a refused start was handed over";
  const auto second = proc::Run(Context::Background(), {program}, {.WorkDir = home_.Path()});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ExitCode, 0) << second->Stderr;
  EXPECT_EQ(second->Stderr, "");
  const auto start = heard.First();
  ASSERT_TRUE(start);
  // The program's own path is not passed on as an argument, so a bare start arrives with an empty
  // list.
  EXPECT_THAT(start->Args, ElementsAre());
}

// A build of before the lock's move, still running from the same state when a new one is installed, gets the
// new one's start, which then ends.
TEST_F(AppSetupTest, ANewBuildHandsOverToAnEarlierOneThatKeptItsLockInTheRunFolder) {
  const std::string runtime = home_.Mkdir("runtime");
  // A runtime folder is expected to be open to its owner only, so the mode is set before the
  // variable names it.
  ASSERT_TRUE(os::Chmod(runtime, 0700));
  env_.Set("XDG_RUNTIME_DIR", runtime);
  const std::string run = home_.Mkdir(".quorvantelisk/run");
  // The precondition of the whole test: if the new build chose the run folder too, this would only
  // repeat the ordinary handover.
  ASSERT_NE(frame::PlaceInstance(run, AppConfiguration().Identifier).Folder, run);
  frame::test::StartLog heard;
  // The earlier build's lock lies directly in the run folder, with the bare identifier as its
  // name.
  auto earlier = frame::InstanceLock::Acquire(run, AppConfiguration().Identifier, {}, heard.Handler());
  ASSERT_TRUE(earlier) << earlier.error().Message();
  // One that ran beside it would not end by itself.
  const CancelScope limited = Context::Background().WithTimeout(std::chrono::seconds(60));
  const auto later =
      proc::Run(limited, {test::ProgramPath("quorvantelisk-desktop")}, {.WorkDir = home_.Path()});
  ASSERT_TRUE(later) << "it did not hand over: " << later.error().Message();
  EXPECT_EQ(later->ExitCode, 0) << later->Stderr;
  const auto start = heard.First();
  ASSERT_TRUE(start);
  EXPECT_THAT(start->Args, ElementsAre());
}

TEST_F(AppSetupTest, WithoutAMainWindowTheSetupFailsAndStartsNothing) {
  frame::AppConfig config = AppConfiguration();
  // Labels are compared with their case, so "Main" does not count as "main".
  config.Windows[0].Label = "Main";
  const auto app = MakeApp(config);
  ThreadGroup threads;
  // Atomic because the callback may be called from one of the group's threads.
  std::atomic<bool> started = false;
  const Status setup = SetupStep(*app, threads, [&](std::string) { started = true; });
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().Message(), "the application configuration has no main window");
  // Joined before the flag is read, so that a start still on its way would be caught as well.
  threads.Join();
  EXPECT_FALSE(started.load());
  // The failure comes before anything visible is made: neither a tray nor a window is left behind.
  EXPECT_EQ(app->Tray("main"), nullptr);
  EXPECT_TRUE(app->Windows().empty());
}

TEST_F(AppSetupTest, TheSetupOpensTheWindowBuildsTheTrayAndStartsTheServicesFromTheRuntime) {
  // The runtime folder has to be there before the setup runs; its path is what the callback is
  // expected to receive.
  home_.Mkdir("program/resources/runtime/bin");
  const auto app = MakeApp();
  ThreadGroup threads;
  std::string runtime;
  ASSERT_OK(SetupStep(*app, threads, [&](std::string folder) { runtime = std::move(folder); }));
  // The callback writes to a local string, so the threads must have ended before it is read and
  // before it goes out of scope.
  threads.Join();
  EXPECT_EQ(runtime, home_.Path("program/resources/runtime"));
  const auto window = app->GetWindow("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->Visible());
  EXPECT_EQ(window->Address(), "quorvantelisk://localhost/index.html");
  const auto tray = app->Tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->Tooltip(), "Quorvantelisk");
  EXPECT_EQ(frame::FindItem(tray->Items(), "quit")->Text(), "Quit Quorvantelisk");

  // Closing hides the window and keeps its page; the tray's open item shows it again.
  frame::WindowEvent close{.Type = frame::WindowEvent::Kind::kCloseRequested, .Target = window};
  // The handler is called directly here, without being registered; its answer to the frame is the
  // PreventClose it sets in the event. Without that the frame would go on to close the window.
  HandleWindowEvent(close);
  EXPECT_TRUE(close.PreventClose);
  EXPECT_FALSE(window->Visible());
  if (!os::kWindows) {
    // The unchanged address shows that the same window came back.
    ShowMainWindow(*app);
    EXPECT_TRUE(window->Visible());
    EXPECT_EQ(window->Address(), "quorvantelisk://localhost/index.html");
  }
}

TEST_F(AppSetupTest, TheTrayDrivesTheHeadlessFrame) {
  const auto app = MakeApp();
  auto shell = std::make_shared<startup::ShellContext>();
  shell->LocalSttPort = 8790;
  *shell->OwnsServices.Lock() = false;
  // Lies inside the test's home, so the file can be read back at the end.
  shell->Paths.EnvFile = home_.Path(".quorvantelisk/.env");
  auto context = std::make_shared<startup::ContextState>();
  // The context is stored and handed to the App before the setup, so it is in place when the menu
  // is clicked.
  context->Store(shell);
  app->Manage(context);
  ThreadGroup threads;
  // RequestClose below goes through the frame, so the handler has to be registered; it turns the
  // close into hiding.
  app->OnWindowEvent(HandleWindowEvent);
  ASSERT_OK(SetupStep(*app, threads, [](std::string) {}));
  auto& body = static_cast<frame::Headless&>(app->Platform());

  // The language items exclude each other: checking "ja" takes the check from "auto".
  body.ClickMenu("lang:ja");
  EXPECT_TRUE(frame::FindItem(app->Tray("main")->Items(), "lang:ja")->Checked());
  EXPECT_FALSE(frame::FindItem(app->Tray("main")->Items(), "lang:auto")->Checked());

  body.ClickMenu("dictation");
  // The click only asks. The dialog stays open until Answer, which lets the test read its labels
  // first.
  ASSERT_EQ(body.OpenDialogs().size(), 1u);
  const frame::MessageDialog offer = body.OpenDialogs()[0];
  EXPECT_EQ(offer.Title, "On-device dictation");
  EXPECT_EQ(offer.OkLabel, "Use on-device");
  EXPECT_EQ(offer.CancelLabel, "Cancel");
  // True stands for the OK button, here "Use on-device"; the settings file is checked only after
  // it.
  ASSERT_OK(body.Answer(true));
  EXPECT_EQ(body.Notifications().back().Body,
            "Done. Restart the Quorvantelisk service (quorvantelisk restart) to apply.");
  EXPECT_THAT(home_.Read(".quorvantelisk/.env"), HasSubstr("DICTATION_STT_URL=http://127.0.0.1:8790/v1\n"));

  if (!os::kWindows) {
    body.RequestClose("main");
    EXPECT_FALSE(app->GetWindow("main")->Visible());
    body.ClickMenu("open");
    // Opening may finish on a thread of the group, so the window's visibility is checked after the
    // join.
    threads.Join();
    EXPECT_TRUE(app->GetWindow("main")->Visible());
  }
}

TEST_F(AppSetupTest, ASignedInDashboardOnAnotherPortCallsTheCommandsAndHearsTheStatus) {
  // Built with the shell's real permissions, grants and dispatcher, because this test is about
  // which page may call what. The dictation commands are left empty.
  auto built = frame::Builder(AppConfiguration())
                   .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
                   .Manage(std::make_shared<supervisor::SupervisorState>())
                   .Manage(std::make_shared<startup::ContextState>())
                   .Permissions(commands::Permissions())
                   .Grants(commands::Grants())
                   .Commands(commands::MakeDispatcher({}))
                   .WithBody(frame::MakeHeadlessBody())
                   .ResourceDir(home_.Path("program"))
                   .Build();
  ASSERT_OK(built);
  frame::App& app = **built;
  ThreadGroup threads;
  ASSERT_OK(SetupStep(app, threads, [](std::string) {}));
  auto& body = static_cast<frame::Headless&>(app.Platform());
  constexpr std::string_view kDashboard = "http://127.0.0.1:3300/tasks";
  // Refused at first: the page's port, 3300, has not been let in yet. The same call succeeds
  // below, which shows that nothing but the login address made the difference.
  EXPECT_FALSE(body.Invoke("main", kDashboard, "app_version"));

  startup::ShellContext shell;
  shell.WebPort = 3300;
  // Called for its effect, not for the address it returns: it opens the commands to the dashboard
  // on the context's WebPort.
  host::DashboardLoginUrl(app, shell);
  // Replies are JSON text, so the quotes belong to the expected string.
  EXPECT_THAT(body.Invoke("main", kDashboard, "app_version"), test::IsOkAnd(std::string(R"("2.0.267")")));
  EXPECT_THAT(body.Invoke("main", kDashboard, "shell_status"),
              test::IsOkAnd(HasSubstr(R"("state":"stopped")")));
  // A command without a result answers with JSON null.
  EXPECT_THAT(body.Invoke("main", kDashboard, "ui_language_changed", R"({"language":"es"})"),
              test::IsOkAnd(std::string("null")));
  EXPECT_EQ(tray::CurrentUiLanguage(app), "es");
  // The page has to listen before the event is emitted, and doing so is itself a call that the
  // grant must allow.
  ASSERT_OK(body.Invoke("main", kDashboard, "frame|event.listen", R"({"event":"shell://status"})"));
  ASSERT_OK(app.Emit("shell://status", supervisor::ShellStatusToJson({})));
  ASSERT_FALSE(body.PageEvents().empty());
  EXPECT_EQ(body.PageEvents().back().Window, "main");
  EXPECT_EQ(body.PageEvents().back().Event, "shell://status");
  // The frame's own services stay the start page's.
  EXPECT_FALSE(body.Invoke("main", kDashboard, "frame|shell.open", R"({"address":"https://example.com/"})"));
  // The grant covers port 3300 and not its neighbour, though host and window are the same.
  EXPECT_FALSE(body.Invoke("main", "http://127.0.0.1:3301/", "app_version"));
}

TEST_F(AppSetupTest, OutsideLinksOpenInTheBrowserAndLocalOnesInTheFrame) {
  const auto app = MakeApp();
  struct Case {
    std::string_view Address;
    frame::NewWindowAnswer Answer;
  };
  // A web address with an outside host is denied a window because the browser takes it. Loopback
  // hosts, by name, IPv4 or bracketed IPv6, stay with the frame, and so does whatever is not http
  // or https or cannot be parsed.
  const Case cases[] = {
      {"https://example.com/docs?q=1", frame::NewWindowAnswer::kDeny},
      {"http://Example.COM", frame::NewWindowAnswer::kDeny},
      {"http://127.0.0.1:3200/tasks", frame::NewWindowAnswer::kDefault},
      {"http://localhost", frame::NewWindowAnswer::kDefault},
      {"https://[::1]:8443/x", frame::NewWindowAnswer::kDefault},
      {"file:///C:/report.html", frame::NewWindowAnswer::kDefault},
      {"mailto:someone@example.com", frame::NewWindowAnswer::kDefault},
      {"not an address", frame::NewWindowAnswer::kDefault},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerNewWindow(*app, c.Address), c.Answer) << c.Address;
  auto& body = static_cast<frame::Headless&>(app->Platform());
  // The denied addresses reach the browser unchanged, "Example.COM" in its own case, and the
  // others do not reach it at all.
  EXPECT_THAT(body.OpenedAddresses(), ElementsAre("https://example.com/docs?q=1", "http://Example.COM"));
}

}  // namespace
}  // namespace qv::app
