/*
 * Drives the tray through its public functions against a fake dashboard and a temporary home
 * directory. Clicks go in as item ids; results are read from item texts and checks, the requests
 * the dashboard recorded, the application's events and notifications, and the host callbacks the
 * fixture records. Start stores the context that queue, interface language and dictation clicks
 * need, and tests leave it out to see what happens before start-up. Dashboard requests run on the
 * tray's tasks, so a test joins them or awaits the request before it looks.
 */
#include "desktop/tray/tray.h"

#include <thread>

#include "base/channel.h"
#include "base/path.h"
#include "desktop/startup/context.h"
#include "desktop/startup/env.h"
#include "desktop/startup/setup.h"
#include "desktop/testing.h"
#include "desktop/tray/console_env.h"
#include "desktop/tray/text.h"
#include "dictation/models/catalogue.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::tray {
namespace {

using ::testing::ElementsAre;

// Registers a tray whose host callbacks record instead of act: windows shown, questions with their
// answer callbacks, and exit codes. A question stays open until the test calls the stored answer,
// so one test can play both the refusal and the confirmation.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    // Both names are set, since Windows uses USERPROFILE where other systems use HOME. The tray
    // saves the dictation language under startup::StateRoot(), which has to lead to root() here
    // and not to the real home.
    home_env_.Set("HOME", home_.Path());
    home_env_.Set("USERPROFILE", home_.Path());
    tray_ = &RegisterTray(app_, root(),
                          {
                              .ShowMainWindow = [this] { ++shown_; },
                              .Ask =
                                  [this](TrayHost::Question question, std::function<void(bool)> answer) {
                                    questions_.push_back(std::move(question));
                                    answers_.push_back(std::move(answer));
                                  },
                              .RequestExit = [this](int code) { exits_.push_back(code); },
                          });
  }

  std::string root() const { return path::Join(home_.Path(), ".quorvantelisk"); }

  // The context that start-up stores: the dashboard at the fake's port.
  startup::ShellContext& Start(std::optional<bool> owns_services = true, std::optional<uint16_t> stt = 8790) {
    // The context is shared with the application, so a test can change it through the returned
    // reference and the next click sees the change.
    auto shell = std::make_shared<startup::ShellContext>();
    shell->WebPort = static_cast<uint16_t>(dashboard_.Port());
    *shell->ApiToken.Lock() = "token-1";
    *shell->OwnsServices.Lock() = owns_services;
    shell->LocalSttPort = stt;
    shell->Paths.EnvFile = path::Join(root(), ".env");
    auto state = std::make_shared<startup::ContextState>();
    state->Store(shell);
    app_.Manage(state);
    return *shell;
  }

  // Returns the checked codes in menu order, so a match with a single code also proves that no
  // other item is checked.
  std::vector<std::string> Checked(const std::vector<std::pair<std::string, ItemPtr>>& items) const {
    std::vector<std::string> codes;
    for (const auto& [code, item] : items) {
      if (item->Checked()) codes.push_back(code);
    }
    return codes;
  }

  std::string Text(const ItemPtr& item) const { return item->Text(); }
  std::string Text(const std::shared_ptr<frame::Submenu>& menu) const { return menu->Title(); }

  test::TempDir home_;
  test::ScopedEnv home_env_;
  test::HttpFake dashboard_;
  // Members are destroyed in reverse order, so the application goes while the fake dashboard and
  // the home directory still exist.
  frame::App app_{"."};
  TrayMenuState* tray_ = nullptr;
  int shown_ = 0;
  std::vector<TrayHost::Question> questions_;
  std::vector<std::function<void(bool)>> answers_;
  std::vector<int> exits_;
};

TEST_F(TrayTest, TheMenuIsBuiltInEnglishWithTheSavedDictationLanguage) {
  // Saved before the menu is built, because BuildTrayMenu takes the first check from the stored
  // choice.
  ASSERT_OK(dictation::models::SaveDictationLanguage(root(), "de"));
  const auto menu = BuildTrayMenu(root());
  std::vector<std::string> shape;
  for (const frame::MenuEntry& entry : menu->Menu.Entries) {
    // An entry holds an item, a submenu or a separator. Writing the three kinds into one list lets
    // a single comparison cover order and grouping.
    if (const auto* item = std::get_if<ItemPtr>(&entry)) shape.push_back((*item)->Id());
    if (const auto* submenu = std::get_if<std::shared_ptr<frame::Submenu>>(&entry)) {
      shape.push_back(Text(*submenu));
    }
    if (std::holds_alternative<frame::Separator>(entry)) shape.push_back("-");
  }
  EXPECT_THAT(shape, ElementsAre("open", "-", "tasks", "queue", "-", "Interface language",
                                 "Dictation language", "dictation", "quit"));
  EXPECT_EQ(Text(menu->Status), "Starting…");
  EXPECT_FALSE(menu->Status->Enabled());
  EXPECT_EQ(Text(menu->Queue), "Pause queue");
  EXPECT_FALSE(menu->Queue->Enabled());
  EXPECT_EQ(menu->DictationLanguages.size(), 15u);
  EXPECT_THAT(Checked(menu->DictationLanguages), ElementsAre("de"));
  // The automatic choice plus the nine languages.
  ASSERT_EQ(menu->UiMenu->Entries().size(), 10u);
  EXPECT_EQ(std::get<ItemPtr>(menu->UiMenu->Entries().front())->Id(), "ui:auto");
  EXPECT_EQ(std::get<ItemPtr>(menu->UiMenu->Entries()[3])->Id(), "ui:pt-BR");
  // This compares pointers: the item found by id must be the same object as the one in the list,
  // or a check set through the list would not show in the menu.
  EXPECT_EQ(frame::FindItem(menu->Menu, "lang:ko"), menu->DictationLanguages.back().second);
  EXPECT_THAT(Checked(menu->UiLanguages), ElementsAre(""));
  // Nothing saved: "auto".
  EXPECT_THAT(Checked(BuildTrayMenu(home_.Path("other"))->DictationLanguages), ElementsAre("auto"));
}

TEST_F(TrayTest, TheTraySpeaksEachInterfaceLanguageAndAnUnknownCodeIsTheAutomaticOne) {
  // Stored first, so that the status line has a count to show in each language.
  SetQueueStatus(app_, link::QueueStatus{.Running = 3});
  for (const UiLanguage& language : UiLanguages()) {
    ApplyUiLanguage(app_, language.Code);
    EXPECT_EQ(CurrentUiLanguage(app_), language.Code);
    EXPECT_EQ(Text(tray_->Open), TrayText(language.Code, kRowOpen));
    EXPECT_EQ(Text(tray_->Quit), TrayText(language.Code, kRowQuit));
    EXPECT_EQ(Text(tray_->Dictation), TrayText(language.Code, kRowDictation));
    EXPECT_EQ(Text(tray_->UiMenu), TrayText(language.Code, kRowInterfaceLanguage));
    EXPECT_EQ(Text(tray_->DictationMenu), TrayText(language.Code, kRowDictationLanguage));
    EXPECT_EQ(Text(tray_->UiLanguages.front().second), TrayText(language.Code, kRowAutoLanguage));
    EXPECT_EQ(Text(tray_->Status), RunningTasksLabel(language.Code, 3));
    EXPECT_THAT(Checked(tray_->UiLanguages), ElementsAre(language.Code));
  }
  // The loop ends on Arabic, so this is a real change: "fr" becomes the empty code and the labels
  // return to English.
  ApplyUiLanguage(app_, "fr");
  EXPECT_EQ(CurrentUiLanguage(app_), "");
  EXPECT_THAT(Checked(tray_->UiLanguages), ElementsAre(""));
  EXPECT_EQ(Text(tray_->Open), "Open Quorvantelisk");
  // The language in effect again: the status line is not redrawn, even from a changed status.
  SetQueueStatus(app_, link::QueueStatus{.Running = 5});
  ApplyUiLanguage(app_, "");
  EXPECT_EQ(Text(tray_->Status), "3 tasks running");
}

TEST_F(TrayTest, TheRefreshFollowsTheDashboardsLanguageAndQueue) {
  Start();
  dashboard_.On("GET /api/settings", 200, R"({"ui_language":"ja"})");
  dashboard_.On("GET /api/queue", 200, R"({"active":2,"paused":true})");
  test::FakeClock clock;
  const CancelScope refresh = Context::Background(clock).WithCancel();
  // Each round ends with the redraw; the test hears of it before it moves the clock on.
  Channel<bool> rounds(16);
  link::TrayFeed feed = TrayFeedOf(app_);
  // redraw copies the original callback before feed.Refresh is replaced; calling feed.Refresh from
  // inside the new one would recurse without end.
  feed.Refresh = [&, redraw = feed.Refresh] {
    redraw();
    (void)rounds.TrySend(true);
  };
  // The jthread joins when it goes out of scope, so the task must have been cancelled by then;
  // that is what the Cancel at the end is for.
  std::jthread task([&] { link::QueueRefreshTask(refresh, app_, feed); });
  ASSERT_OK(rounds.Receive(Context::Background()));
  // The first round runs without the clock being moved. It brings the language and the queue
  // together: "active":2 becomes the count, and "paused":true selects the resume label.
  EXPECT_EQ(CurrentUiLanguage(app_), "ja");
  EXPECT_EQ(Text(tray_->Status), "実行中のタスク: 2 件");
  EXPECT_EQ(Text(tray_->Queue), "キューを再開");
  EXPECT_TRUE(tray_->Queue->Enabled());
  EXPECT_EQ(dashboard_.Last("GET /api/queue").Header("X-Internal-Token"), "token-1");

  // The dashboard stops answering: the language stays, the status line says so and the queue item waits.
  dashboard_.On("GET /api/settings", 500);
  dashboard_.On("GET /api/queue", 500);
  // Moving the fake clock on by ten seconds starts the second round without a real wait.
  clock.AwaitAndAdvance(std::chrono::seconds(10));
  ASSERT_OK(rounds.Receive(Context::Background()));
  EXPECT_EQ(CurrentUiLanguage(app_), "ja");
  EXPECT_EQ(Text(tray_->Status), "ダッシュボードが応答しません");
  EXPECT_FALSE(tray_->Queue->Enabled());
  refresh.Cancel();
}

TEST_F(TrayTest, TheQueueItemPausesOrResumesByTheStoredStatus) {
  HandleTrayMenuEvent(app_, "queue");  // No context yet: nothing is sent.
  Start();
  dashboard_.On("POST /api/queue/pause", 200, "{}");
  SetQueueStatus(app_, link::QueueStatus{.Running = 1, .Paused = true});
  HandleTrayMenuEvent(app_, "queue");
  // The request goes out on a task, so Await holds the test until it has arrived. A paused status
  // must turn the click into a resume.
  EXPECT_EQ(dashboard_.Await(1, "POST /api/queue/pause").back().Body, R"({"action":"resume"})");
  SetQueueStatus(app_, link::QueueStatus{.Running = 1, .Paused = false});
  HandleTrayMenuEvent(app_, "queue");
  // The count includes the earlier resume request, so back() is the second one.
  EXPECT_EQ(dashboard_.Await(2, "POST /api/queue/pause").back().Body, R"({"action":"pause"})");

  const desktop::test::ShellLogCapture log;
  dashboard_.On("POST /api/queue/pause", 503);
  HandleTrayMenuEvent(app_, "queue");
  // The task writes the warning after the answer arrives, so the log is complete once the task is
  // joined.
  tray_->Tasks.Join();
  EXPECT_TRUE(log.Contains("[Tray] Could not pause the queue: /api/queue/pause answered 503")) << log.Text();
}

TEST_F(TrayTest, ChoosingAnInterfaceLanguageSavesItOnTheDashboardFirst) {
  Start();
  dashboard_.On("PUT /api/settings", 200, "{}");
  HandleTrayMenuEvent(app_, "ui:de");
  // Joining covers the save, the relabelling and the event, since all three happen in the same
  // task.
  tray_->Tasks.Join();
  EXPECT_EQ(dashboard_.Last("PUT /api/settings").Body, R"({"key":"ui_language","value":"de"})");
  EXPECT_EQ(CurrentUiLanguage(app_), "de");
  EXPECT_EQ(Text(tray_->Quit), "Quorvantelisk beenden");
  EXPECT_EQ(app_.Events().back(), (std::pair<std::string, std::string>("ui-language-changed", R"("de")")));

  // Taken before the refused save, to show afterwards that it sent no event.
  const size_t events = app_.Events().size();
  const desktop::test::ShellLogCapture log;
  dashboard_.On("PUT /api/settings", 500);
  // The click marks the new item; the failure puts the mark back on the language in effect.
  tray_->UiLanguages[2].second->SetChecked(true);
  HandleTrayMenuEvent(app_, "ui:es");
  tray_->Tasks.Join();
  EXPECT_TRUE(log.Contains("[Tray] Could not set the interface language: /api/settings answered 500"));
  EXPECT_EQ(CurrentUiLanguage(app_), "de");
  EXPECT_THAT(Checked(tray_->UiLanguages), ElementsAre("de"));
  EXPECT_EQ(app_.Events().size(), events);

  dashboard_.On("PUT /api/settings", 200, "{}");
  // The id says auto, but the value saved and announced is the empty string. Going from "de" to
  // empty is a change, so the labels are redrawn in English.
  HandleTrayMenuEvent(app_, "ui:auto");
  tray_->Tasks.Join();
  EXPECT_EQ(dashboard_.Last("PUT /api/settings").Body, R"({"key":"ui_language","value":""})");
  EXPECT_EQ(app_.Events().back().second, R"("")");
  EXPECT_EQ(Text(tray_->Open), "Open Quorvantelisk");
}

// A request that the dashboard never answers ends with the program, before the application goes, rather
// than reporting to it afterwards.
TEST_F(TrayTest, ARequestInFlightEndsWhenTheProgramEndsItsContext) {
  Start();
  // Shared with the handler, so the channel lives as long as either side needs it. The handler's
  // wait of 20 s is longer than the request's own limit, so its reply cannot be what ends the
  // request early.
  auto released = std::make_shared<Channel<bool>>(1);
  dashboard_.On("PUT /api/settings", [released](const httpapi::Request&) -> httpapi::Reply {
    (void)released->ReceiveFor(Context::Background(), std::chrono::seconds(20));
    return httpapi::Response{.Status = 200, .Body = "{}"};
  });
  const CancelScope program = Context::Background().WithCancel();
  // Replaced before the click, because the task passes Host.Requests on when it makes its call.
  tray_->Host.Requests = program;
  const desktop::test::ShellLogCapture log;
  HandleTrayMenuEvent(app_, "ui:de");
  // The cancellation has to hit a request already in flight, so the test waits until the dashboard
  // has received it.
  dashboard_.Await(1, "PUT /api/settings");
  program.Cancel();
  // Well before the request's own limit of 10 s would end it.
  const CancelScope patience = Context::Background().WithTimeout(std::chrono::seconds(5));
  // A bounded wait turns a request that ignores the cancellation into a failed status instead of a
  // long block. The result is asserted after the handler is released and the task joined, since a
  // fatal assertion returns at once and would skip both.
  const Status ended = tray_->Tasks.Wait(patience);
  (void)released->TrySend(true);
  tray_->Tasks.Join();
  ASSERT_OK(ended) << "the request did not end with the program's context";
  EXPECT_TRUE(
      log.Contains("[Tray] Could not set the interface language: the dashboard did not answer "
                   "/api/settings"))
      << log.Text();
  // The cancelled save counts as a failure, so the language is not applied and no event goes out.
  EXPECT_EQ(CurrentUiLanguage(app_), "");
  EXPECT_TRUE(app_.Events().empty());
}

TEST_F(TrayTest, TheDictationOfferRewritesTheConsolesEnvAndTheNextStartKeepsTheService) {
  // No context is stored yet, so the click brings neither a question nor a notice.
  HandleTrayMenuEvent(app_, "dictation");
  EXPECT_TRUE(app_.Notifications().empty());
  // A local port without ownership of the services is the combination that leads to the question.
  startup::ShellContext& shell = Start(false, 8790);
  // The file has CRLF line ends, an unrelated key and an old address; the rewrite must replace the
  // address and keep the database setting.
  const std::string old = "DATABASE_URL=postgres://x\r\nDICTATION_STT_URL=https://api.example/v1\r\n";
  ASSERT_OK(os::MkdirAll(root()));
  ASSERT_OK(os::WriteFile(shell.Paths.EnvFile, old, 0600));

  HandleTrayMenuEvent(app_, "dictation");
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].Title, "On-device dictation");
  EXPECT_EQ(questions_[0].Confirm, "Use on-device");
  EXPECT_EQ(questions_[0].Cancel, "Cancel");
  EXPECT_EQ(
      questions_[0].Message,
      "Transcribe the console dashboard's dictation on this computer instead of a cloud service?\n\nThis "
      "sets DICTATION_STT_PROVIDER=openai and DICTATION_STT_URL=http://127.0.0.1:8790/v1 in " +
          shell.Paths.EnvFile +
          " (the old file is kept as .env.bak). Restart the console service afterwards. Dictation then "
          "needs this app to be running.");
  // Declining must leave the file's content as it was. The same callback is then called again with
  // true, which works because it holds its own copies of the port and path.
  answers_[0](false);
  EXPECT_THAT(os::ReadFile(shell.Paths.EnvFile), test::IsOkAnd(old));

  answers_[0](true);
  EXPECT_EQ(app_.Notifications().back().Body, kConsoleEnvDone);
  EXPECT_EQ(app_.Notifications().back().Title, "Quorvantelisk");
  EXPECT_THAT(os::ReadFile(shell.Paths.EnvFile + ".bak"), test::IsOkAnd(old));
  const startup::EnvValues values = startup::ReadEnvValues(shell.Paths.EnvFile);
  EXPECT_EQ(values.at("DICTATION_STT_URL"), "http://127.0.0.1:8790/v1");
  EXPECT_EQ(values.at("DICTATION_STT_PROVIDER"), "openai");
  EXPECT_EQ(values.at("DATABASE_URL"), "postgres://x");
  // The next start of the shell reads its own address and keeps its local service.
  EXPECT_EQ(startup::LocalSttPort(values), 8790);
}

TEST_F(TrayTest, TheDictationOfferExplainsWhyItHasNothingToOffer) {
  struct Case {
    std::optional<bool> Owns;
    std::optional<uint16_t> Port;
    std::string_view Notice;
  };
  // In the first case the app does not own the services, so the notice can come from the missing
  // port alone. In the second the port is present, so ownership decides.
  const Case cases[] = {
      {false, std::nullopt,
       "On-device dictation is off in this build or by DICTATION_ON_DEVICE / DICTATION_STT_URL in .env."},
      {true, 8790, "Dictation already runs on this device for the dashboard this app runs."},
  };
  startup::ShellContext& shell = Start();
  for (const Case& c : cases) {
    *shell.OwnsServices.Lock() = c.Owns;
    shell.LocalSttPort = c.Port;
    HandleTrayMenuEvent(app_, "dictation");
    EXPECT_EQ(app_.Notifications().back().Body, c.Notice);
  }
  EXPECT_TRUE(questions_.empty());
}

TEST_F(TrayTest, QuitAsksInEnglishOnlyWhileThisAppsTasksRun) {
  HandleTrayMenuEvent(app_, "quit");  // No context: at once.
  EXPECT_THAT(exits_, ElementsAre(0));
  startup::ShellContext& shell = Start(true);
  // German is put in effect to show that the question ignores the interface language.
  ApplyUiLanguage(app_, "de");
  SetQueueStatus(app_, link::QueueStatus{.Running = 2});
  HandleTrayMenuEvent(app_, "quit");
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].Title, "Quit Quorvantelisk?");
  EXPECT_EQ(questions_[0].Message,
            "2 tasks running. Quitting stops the worker: each running task goes back to the queue and runs "
            "again from its start when Quorvantelisk starts next.");
  EXPECT_EQ(questions_[0].Confirm, "Quit");
  EXPECT_EQ(questions_[0].Cancel, "Keep running");
  answers_[0](false);
  EXPECT_THAT(exits_, ElementsAre(0));
  answers_[0](true);
  // One exit from the click before start-up and one from the confirmation; the refusal added none.
  EXPECT_THAT(exits_, ElementsAre(0, 0));

  // Three cases that exit without asking: nothing running, an unknown status, and tasks of
  // services this app does not run. With the two exits before them that makes five zeros and still
  // one question.
  SetQueueStatus(app_, link::QueueStatus{.Running = 0});
  HandleTrayMenuEvent(app_, "quit");
  SetQueueStatus(app_, std::nullopt);
  HandleTrayMenuEvent(app_, "quit");
  *shell.OwnsServices.Lock() = false;
  SetQueueStatus(app_, link::QueueStatus{.Running = 4});
  HandleTrayMenuEvent(app_, "quit");
  EXPECT_THAT(exits_, ElementsAre(0, 0, 0, 0, 0));
  EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(TrayTest, TheOpenItemAndTheDictationLanguageItems) {
  HandleTrayMenuEvent(app_, "open");
  EXPECT_EQ(shown_, 1);
  HandleTrayMenuEvent(app_, "lang:de");
  EXPECT_EQ(dictation::models::SavedDictationLanguage(root()), "de");
  EXPECT_THAT(Checked(tray_->DictationLanguages), ElementsAre("de"));
  // The save refuses "xx", so its error becomes the notification and the check stays on "de".
  HandleTrayMenuEvent(app_, "lang:xx");
  EXPECT_EQ(app_.Notifications().back().Body, "unknown language xx");
  EXPECT_THAT(Checked(tray_->DictationLanguages), ElementsAre("de"));
  // The status line and unknown ids do nothing.
  HandleTrayMenuEvent(app_, "tasks");
  // Ids are compared with case, so this one does not show the window again.
  HandleTrayMenuEvent(app_, "Open");
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(exits_.empty());
}

}  // namespace
}  // namespace qv::tray
