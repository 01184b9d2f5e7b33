/*
 * Drives the shell's commands through a frame application with a headless platform, from the
 * permission check to the answer a page would get. The fixture installs the real permissions,
 * grants and dispatcher, and Call plays the page. The tests then check who may call, what each
 * shell command answers, and what it leaves behind in the supervisor's queue, the log, the file
 * system or the tray. Several tests run in stages, where a later step relies on the state left by
 * an earlier one.
 */
#include "desktop/commands/commands.h"

#include "base/path.h"
#include "desktop/frame/app.h"
#include "desktop/frame/headless.h"
#include "desktop/host/signin.h"
#include "desktop/startup/context.h"
#include "desktop/startup/paths.h"
#include "desktop/supervisor/record.h"
#include "desktop/testing.h"
#include "desktop/tray/tray.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The default page for Call; it matches the bundle pattern, so both grants apply to it.
constexpr std::string_view kStartPage = "quorvantelisk://localhost/index.html";

// Each test gets a fresh application and a temporary home. Members are destroyed in reverse order,
// so app_ goes while the environment and the folder are still in place.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // Both home variables are set, so that a path derived from either one stays within the
    // temporary folder.
    env_.Set("HOME", home_.Path());
    env_.Set("USERPROFILE", home_.Path());
    for (frame::Permission& permission : Permissions())
      EXPECT_OK(app_.Permissions().Define(std::move(permission)));
    for (frame::Grant& grant : Grants()) EXPECT_OK(app_.AddGrant(std::move(grant)));
    app_.Manage(supervisor_);
    // Only Stop gets a body. The other dictation commands stay empty, which the test of unbound
    // commands relies on.
    app_.SetDispatcher(
        MakeDispatcher({.Stop = [](const frame::Invocation& call) { call.ResolveJson("null"); }}));
  }

  // Separates three outcomes: an empty optional means that no answer came, a Result with an error
  // means a rejected call, and one with a value holds the answer's JSON text. The callback writes
  // to a local variable, so the answer has to arrive before App::Call returns.
  std::optional<Result<std::string>> Call(std::string_view command, std::string_view args = "{}",
                                          std::string_view page = kStartPage,
                                          std::string_view window = "main") {
    std::optional<Result<std::string>> answer;
    app_.Call(std::string(window), std::string(page), std::string(command), std::string(args),
              [&](Result<std::string> result) { answer = std::move(result); });
    return answer;
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  frame::App app_{"."};
  // Shared with the application, so a status or handles set through this pointer are what the
  // commands see.
  std::shared_ptr<supervisor::SupervisorState> supervisor_ = std::make_shared<supervisor::SupervisorState>();
};

TEST_F(CommandsTest, ThePermissionListNamesEachCommandOnceEachWay) {
  const std::vector<frame::Permission> permissions = Permissions();
  // One group and two entries for each of the 11 commands: 1 + 2 * 11 = 23. The tenth command's
  // deny entry is thus at 2 + 2 * 9 = 20 and the eleventh's allow entry at 1 + 2 * 10 = 21.
  ASSERT_EQ(permissions.size(), 23u);
  EXPECT_EQ(permissions[0].Id, "allow-app-commands");
  EXPECT_THAT(permissions[0].Allow, ElementsAreArray(kCommandNames));
  EXPECT_EQ(permissions[1].Id, "allow-shell-status");
  EXPECT_EQ(permissions[2].Id, "deny-shell-status");
  EXPECT_EQ(permissions[20].Id, "deny-dictation-download-model");
  EXPECT_THAT(permissions[21].Allow, ElementsAreArray({"ui_language_changed"}));
}

TEST_F(CommandsTest, OnlyTheMainWindowAtTheStartPageOrTheDashboardMayCall) {
  struct Case {
    std::string_view Window;
    std::string_view Page;
    bool Allowed;
  };
  // Being on this machine is not enough: ports 3300 and 8000 are refused on 127.0.0.1. The
  // window's label counts as well and is case-sensitive, so "Main" fails even with a granted page.
  const Case cases[] = {
      {"main", kStartPage, true},
      {"main", "http://127.0.0.1:3200/tasks?x=1", true},
      {"main", "http://localhost:3200/", true},
      {"main", "http://127.0.0.1:3300/", false},
      {"main", "http://127.0.0.1:8000/internal/status", false},
      {"main", "https://example.com/", false},
      {"main", "file:///tmp/page.html", false},
      {"other", kStartPage, false},
      {"Main", "http://127.0.0.1:3200/", false},
  };
  for (const Case& c : cases) {
    const auto answer = Call("app_version", "{}", c.Page, c.Window);
    ASSERT_TRUE(answer) << c.Window << " " << c.Page;
    EXPECT_EQ(answer->has_value(), c.Allowed) << c.Window << " " << c.Page;
    if (c.Allowed) {
      // The first dereference takes the Result out of the optional, the second the text out of the
      // Result. The text is JSON, hence the inner quotes, and it has to change together with
      // kShellVersion.
      EXPECT_EQ(**answer, R"("2.0.267")");
    }
  }
  // The dashboard may listen to events but use none of the frame's own services.
  EXPECT_OK(app_.Permissions().Check("main", "http://127.0.0.1:3200/", "frame|event.listen"));
  // These come from the "local" grant, which covers the bundle's pages only, so the same window is
  // refused or admitted by the page it shows.
  for (const std::string_view service :
       {"frame|dialog.message", "frame|process.exit", "frame|process.restart", "frame|shell.open"}) {
    EXPECT_FALSE(app_.Permissions().Check("main", "http://127.0.0.1:3200/", service)) << service;
    EXPECT_OK(app_.Permissions().Check("main", kStartPage, service)) << service;
  }
}

TEST_F(CommandsTest, ADashboardOnAnotherPortIsAdmittedOnceItsSignInGrantsIt) {
  constexpr std::string_view kPage = "http://localhost:3300/tasks";
  ASSERT_TRUE(Call("app_version", "{}", kPage));
  // Refused at first, because the fixed grants name port 3200 alone.
  EXPECT_FALSE(Call("app_version", "{}", kPage)->has_value());
  startup::ShellContext shell;
  shell.WebPort = 3300;
  // Called here for the grant it adds: port 3300 under both host names, for the window "main",
  // with the app commands and events but not the frame's services. Port 3301 stays refused.
  host::DashboardLoginUrl(app_, shell);
  EXPECT_TRUE(app_.Permissions().Check("main", kPage, "app_version"));
  EXPECT_TRUE(app_.Permissions().Check("main", "http://127.0.0.1:3300/", "open_logs"));
  EXPECT_TRUE(app_.Permissions().Check("main", kPage, "frame|event.listen"));
  EXPECT_FALSE(app_.Permissions().Check("main", kPage, "frame|shell.open"));
  EXPECT_FALSE(app_.Permissions().Check("other", kPage, "app_version"));
  EXPECT_FALSE(app_.Permissions().Check("main", "http://127.0.0.1:3301/", "app_version"));
}

TEST_F(CommandsTest, TheShellCommandsAnswerBeforeAndAfterTheSupervisorRuns) {
  EXPECT_THAT(
      Call("shell_status"),
      ::testing::Optional(test::IsOkAnd(std::string(
          R"({"state":"stopped","phase":null,"message":null,"restart_count":0,"pids":{},"log_tail":[],"degraded":[]})"))));
  // Nothing has failed yet, so the retry asks for no restart and the call is answered with null.
  EXPECT_THAT(Call("retry_boot"), ::testing::Optional(test::IsOkAnd(std::string("null"))));
  EXPECT_FALSE(app_.RestartRequested());

  const desktop::test::ShellLogCapture log;
  // A crashed status with no handles stored stands for a start that failed before the supervisor
  // ran.
  supervisor::SetShellStatus(*supervisor_, {.State = supervisor::ServiceState::kCrashed, .Message = "boom"});
  EXPECT_THAT(**Call("shell_status"), HasSubstr(R"("state":"crashed","phase":null,"message":"boom")"));
  // A start that failed before the supervisor restarts the application, and the call is never answered.
  const auto retried = Call("retry_boot");
  // No answer and an error both pass; only a successful answer would fail the test.
  EXPECT_TRUE(!retried || !retried->has_value());
  EXPECT_TRUE(app_.RestartRequested());
  EXPECT_TRUE(log.Contains("[Shell] Retry after a failed start: restarting the app"));

  const supervisor::SupervisorHandles handles{
      .Queue = supervisor::MakeCommandQueue(),
      .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
      .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  // From here on the status is read from LiveStatus, so "running" replaces the crash set above,
  // and a retry goes to the queue instead of restarting the application.
  ASSERT_TRUE(supervisor_->StoreHandles(handles));
  *handles.LiveStatus->Lock() = {.State = supervisor::ServiceState::kRunning, .RestartCount = 2};
  EXPECT_THAT(**Call("shell_status"), HasSubstr(R"("state":"running")"));
  // The restart flag is still set from the earlier retry. RetryBoot sees it set before the call as
  // well as after, and therefore answers.
  EXPECT_THAT(Call("retry_boot"), ::testing::Optional(test::IsOkAnd(std::string("null"))));
  EXPECT_THAT(Call("retry_boot"), ::testing::Optional(test::IsOkAnd(std::string("null"))));
  // Two retries leave two Boot commands; they are not merged, and each asks for a reset.
  for (int i = 0; i < 2; ++i) {
    const auto command = handles.Queue->TryReceive();
    ASSERT_TRUE(command && std::holds_alternative<supervisor::Boot>(*command));
    EXPECT_TRUE(std::get<supervisor::Boot>(*command).Reset);
  }
}

TEST_F(CommandsTest, OpenLogsMakesTheStateRootsLogsFolderBeforeTheContextExists) {
  // The fixture manages no ContextState, so the command takes its fallback path from the state
  // root. The folder does not have to exist beforehand.
  EXPECT_THAT(Call("open_logs"), ::testing::Optional(test::IsOkAnd(std::string("null"))));
  const std::string logs = path::Join(startup::StateRoot(), "logs");
  EXPECT_TRUE(os::Stat(logs)->IsDir());
  // The cast relies on the application running on the headless platform, which records addresses
  // instead of opening them.
  auto& body = static_cast<frame::Headless&>(app_.Platform());
  EXPECT_THAT(body.OpenedAddresses(), ElementsAreArray({logs}));
}

// Without a program that opens folders, the page and the log say where the logs are and why they did not
// open.
TEST_F(CommandsTest, OpenLogsSaysWhyTheFolderDidNotOpen) {
  const desktop::test::ShellLogCapture log;
  auto& body = static_cast<frame::Headless&>(app_.Platform());
  body.FailOpens("xdg-open is not installed");
  const std::string logs = path::Join(startup::StateRoot(), "logs");
  const std::string reason = fmt::format("Cannot open the logs folder {}: xdg-open is not installed", logs);
  const auto answer = Call("open_logs");
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error().Message(), reason);
  EXPECT_TRUE(log.Contains("[Shell] " + reason));

  // A logs folder that cannot be made is not handed to the system at all.
  body.FailOpens(std::nullopt);
  // The first call made the folder although opening it failed, so it has to go before a plain file
  // can take its place and block MkdirAll.
  ASSERT_TRUE(os::RemoveAll(logs));
  ASSERT_TRUE(os::WriteFile(logs, "a file where the folder belongs"));
  const auto blocked = Call("open_logs");
  ASSERT_TRUE(blocked && !blocked->has_value());
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_THAT(blocked->error().Message(), HasSubstr(fmt::format("Cannot make the logs folder {}: ", logs)));
  // Opening works again at this point, so an empty list shows that it was not attempted, rather
  // than that it failed.
  EXPECT_TRUE(body.OpenedAddresses().empty());
  ASSERT_TRUE(os::Remove(logs));
}

TEST_F(CommandsTest, NamesAreExactAndUnboundDictationCommandsAreUnknown) {
  // Case and surrounding spaces count: nothing trims or folds a name on its way to the dispatcher.
  for (const std::string_view name : {"Shell_status", " shell_status", "app_version "}) {
    const auto answer = Call(name);
    ASSERT_TRUE(answer && !answer->has_value()) << name;
  }
  // The command is permitted by the group, so the call reaches the dispatcher, whose false becomes
  // the frame's "not found" message.
  const auto unbound = Call("dictation_start");
  ASSERT_TRUE(unbound && !unbound->has_value());
  EXPECT_EQ(unbound->error().Message(), "command dictation_start not found");
  EXPECT_THAT(Call("dictation_stop"), ::testing::Optional(test::IsOkAnd(std::string("null"))));
}

TEST_F(CommandsTest, UiLanguageChangedReachesTheTray) {
  // Registered first, so that the language applied by the command can be read back from the tray.
  tray::RegisterTray(app_, startup::StateRoot(), {});
  EXPECT_THAT(Call("ui_language_changed", R"({"language":"ko"})"),
              ::testing::Optional(test::IsOkAnd(std::string("null"))));
  EXPECT_EQ(tray::CurrentUiLanguage(app_), "ko");
  // Accepted as it stands; the tray takes an unknown code for the automatic choice.
  EXPECT_THAT(Call("ui_language_changed", R"({"language":"xx"})"),
              ::testing::Optional(test::IsOkAnd(std::string("null"))));
  EXPECT_EQ(tray::CurrentUiLanguage(app_), "");
  // The argument has the wrong key, so reading "language" fails and the error names what is
  // missing.
  const auto missing = Call("ui_language_changed", R"({"lang":"de"})");
  ASSERT_TRUE(missing && !missing->has_value());
  EXPECT_THAT(missing->error().Message(), HasSubstr("language"));
  // No event is sent by the command itself.
  EXPECT_TRUE(app_.Events().empty());
}

}  // namespace
}  // namespace qv::commands
