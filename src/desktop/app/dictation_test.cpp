/*
 * Checks the dictation binding from a page's call down to a session and the tray. The fixture
 * builds the real shell frame around the commands from ShellDictation, but supplies its own state,
 * whose microphone plays a recording. Tests call commands as the dashboard page would and watch
 * the events sent back to it. Since a session runs on threads of its own, they wait for its events
 * after a start or stop command, while the exit's steps are expected to be finished when they
 * return.
 */
#include "desktop/app/dictation.h"

#include "base/thread_group.h"
#include "desktop/app/config.h"
#include "desktop/dictation/session.h"
#include "desktop/dictation/testing.h"
#include "desktop/frame/headless.h"
#include "desktop/frame/menu.h"
#include "desktop/supervisor/record.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::app {
namespace {

using qv::test::Eventually;
using qv::test::FailsWith;
using qv::test::IsOkAnd;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The grants admit this port without a login step; the refusal test below varies window, host and
// port around it.
constexpr std::string_view kDashboard = "http://127.0.0.1:3200/dictation";

// The shell's own frame, permissions, grants and dispatcher, with its dictation bound as the program binds
// it; the microphone plays a file and the model is the stand-in.
class ShellDictationBindingTest : public dictation::test::ShellDictationTest {
 protected:
  ShellDictationBindingTest() {
    // Commands and Exit are used from these parts. Manage is not, since it would create a state
    // with the real microphone.
    DictationParts parts = ShellDictation();
    // Kept as a member too, so the tests can ask the state directly whether a session is active.
    state_ =
        std::make_shared<dictation::DictationState>(Options({.Wav = dictation::test::SpeechWav(0.2, 10, 0)}));
    auto built = frame::Builder(AppConfiguration())
                     .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
                     .Manage(std::make_shared<supervisor::SupervisorState>())
                     .Manage(std::make_shared<startup::ContextState>())
                     .Manage(state_)
                     .Permissions(commands::Permissions())
                     .Grants(commands::Grants())
                     .Commands(commands::MakeDispatcher(parts.Commands))
                     .WithBody(frame::MakeHeadlessBody())
                     .ResourceDir(home_.Path("program"))
                     .Build();
    EXPECT_TRUE(built) << built.error().Message();
    shell_ = std::move(*built);
    // A constructor cannot use the ASSERT macros, which return from the function, hence EXPECT.
    // The setup also makes the tray that LanguageChecked reads.
    EXPECT_TRUE(SetupStep(*shell_, threads_, [](std::string) {}));
    exit_ = parts.Exit(*shell_);
  }

  // The commands' threads hold the frame, which goes first.
  ~ShellDictationBindingTest() override {
    // Asked to stop before the join, which would otherwise wait for work that nobody has told to
    // end.
    state_->StopBackground();
    threads_.Join();
  }

  frame::Headless& Body() const { return static_cast<frame::Headless&>(shell_->Platform()); }

  Result<std::string> Call(std::string_view command, std::string_view args = "{}") {
    return Body().Invoke("main", kDashboard, command, args);
  }

  bool LanguageChecked(std::string_view code) const {
    return frame::FindItem(shell_->Tray("main")->Items(), fmt::format("lang:{}", code))->Checked();
  }

  // Members go in reverse order: first exit_, whose steps refer to the frame, then shell_, and the
  // thread group last.
  ThreadGroup threads_;
  std::unique_ptr<frame::App> shell_;
  DictationExit exit_;
};

TEST_F(ShellDictationBindingTest, TheDashboardCallsTheSixCommandsAndTheTrayFollowsTheLanguage) {
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(StartsWith(R"({"state":"idle","model":"base",)")));
  EXPECT_THAT(Call("dictation_select_model", R"({"model":"small"})"), IsOkAnd(std::string("null")));
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(HasSubstr(R"("model":"small")")));
  // Back to the model the test began with, which the session below then uses.
  EXPECT_THAT(Call("dictation_select_model", R"({"model":"base"})"), IsOkAnd(std::string("null")));

  EXPECT_TRUE(LanguageChecked("auto"));
  EXPECT_THAT(Call("dictation_select_language", R"({"language":"de"})"), IsOkAnd(std::string("null")));
  EXPECT_TRUE(LanguageChecked("de"));
  EXPECT_FALSE(LanguageChecked("auto"));
  // A refused language must change neither the tray's check nor the saved choice; both are still
  // "de" in the checks that follow.
  EXPECT_THAT(Call("dictation_select_language", R"({"language":"xx"})"),
              FailsWith(HasSubstr("unknown language xx")));
  EXPECT_TRUE(LanguageChecked("de"));
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(HasSubstr(R"("language":"de")")));

  EXPECT_THAT(Call("dictation_download_model", R"({"model":"huge"})"), FailsWith("unknown model huge"));

  Install();
  EXPECT_THAT(Call("dictation_start", R"({"lang":null})"), IsOkAnd(std::string("null")));
  // The start command answers before the session listens, so the status is asked for only after
  // the ready event.
  EXPECT_TRUE(Eventually([&] { return !EventsOf(*shell_, dictation::kReadyEvent).empty(); }));
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(StartsWith(R"({"state":"listening")")));
  EXPECT_THAT(Call("dictation_stop"), IsOkAnd(std::string("null")));
  // Stopping is not finished when the command answers either. The event and the end of the session
  // are awaited together, as one may be seen before the other.
  EXPECT_TRUE(Eventually(
      [&] {
        return !EventsOf(*shell_, dictation::kEndedEvent).empty() && !dictation::DictationActive(*state_);
      },
      120s));
  EXPECT_EQ(EventsOf(*shell_, dictation::kEndedEvent).back(), R"({"reason":"stopped"})");
}

TEST_F(ShellDictationBindingTest, OtherOriginsPortsAndWindowsReachNoDictationCommand) {
  // This window shows the permitted address in one of the cases, so there the refusal can only
  // come from its label.
  ASSERT_OK(shell_->OpenWindow({.Label = "other", .Page = "index.html"}, {}));
  // Port 32000 begins with the permitted 3200 and would slip through a comparison of the address's
  // beginning; 3201 is simply another port.
  for (const auto& [window, page] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"main", "http://127.0.0.1:3201/dictation"},
           {"main", "http://127.0.0.1:32000/dictation"},
           {"main", "https://example.com/"},
           {"other", kDashboard}}) {
    for (const std::string_view command : {"dictation_status", "dictation_start", "dictation_stop"}) {
      EXPECT_FALSE(Body().Invoke(window, page, command, "{}")) << window << " " << page << " " << command;
    }
  }
  // A refused start must also have had no effect.
  EXPECT_FALSE(dictation::DictationActive(*state_));
}

TEST_F(ShellDictationBindingTest, TheExitEndsARunningSessionAndLetsTheModelGo) {
  Install();
  ASSERT_OK(Call("dictation_start"));
  // Waits until the session really listens, so that the exit meets a running one.
  ASSERT_TRUE(Eventually([&] { return !EventsOf(*shell_, dictation::kReadyEvent).empty(); }));
  ASSERT_TRUE(dictation::DictationActive(*state_));
  exit_.StopSession();
  // No waiting here: StopSession has to have ended the session and sent its event by the time it
  // returns, because the exit goes straight on.
  EXPECT_FALSE(dictation::DictationActive(*state_));
  EXPECT_EQ(EventsOf(*shell_, dictation::kEndedEvent).back(), R"({"reason":"stopped"})");
  // The model is let go after the session that uses it, and the background work is stopped last.
  EXPECT_TRUE(exit_.ShutdownSpeechModel());
  exit_.StopBackground();
}

}  // namespace
}  // namespace qv::app
