/*
 * Checks the parsing of the dashboard's answers, the resume after an updater's pause and the
 * tray's refresh loop. The parsers are called directly, the resume mostly works on a real marker
 * file and a fake dashboard, and the loop runs on a thread of its own. Its context is built on a
 * fake clock, so the 10 s between cycles pass when a test advances the clock. The loop ends when
 * that context is cancelled, which lets the thread be joined at the end of the test.
 */
#include "desktop/link/queue.h"

#include <atomic>
#include <string>
#include <thread>

#include "base/guarded.h"
#include "base/path.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::link {
namespace {

using qv::test::Must;

// The shell's app with its start-up's context state, which names the dashboard once a context is stored.
struct QueueLinkedApp {
  // The body runs after all the members are initialized, so State exists here although it is
  // declared last.
  QueueLinkedApp() { App.Manage(State); }

  void StoreContext(int port, std::string token = "") const {
    auto shell = std::make_shared<startup::ShellContext>();
    // Without an argument the stored token is an empty string, not an absent one.
    shell->WebPort = static_cast<uint16_t>(port);
    *shell->ApiToken.Lock() = std::move(token);
    State->Store(shell);
  }

  // Declared before App, whose initializer reads its path; since members are destroyed in reverse,
  // the directory also outlasts the app.
  test::TempDir Dir;
  frame::App App{Dir.Path()};
  std::shared_ptr<startup::ContextState> State = std::make_shared<startup::ContextState>();
};

TEST(LinkQueueTest, ReadsTheQueueAnswer) {
  EXPECT_EQ(Must(ParseQueueAnswer(R"({"active":2,"paused":false})")), (QueueStatus{.Running = 2}));
  EXPECT_EQ(Must(ParseQueueAnswer(R"({"active":1,"paused":true})")),
            (QueueStatus{.Running = 1, .Paused = true}));
  EXPECT_EQ(Must(ParseQueueAnswer(R"({"active":0,"paused":1})")), (QueueStatus{.Paused = true}));
  // A fraction is no count of pauses, so 1.5 leaves the queue as not paused, while the 1 above
  // pauses it.
  EXPECT_EQ(Must(ParseQueueAnswer(R"({"active":0,"paused":1.5})")), (QueueStatus{}));
  // A string, a fraction, a negative number, an array and text that is no JSON: all five give the
  // same error.
  for (const char* bad : {R"({"active":"3"})", R"({"active":2.5})", R"({"active":-1})", "[]", "x"}) {
    const auto parsed = ParseQueueAnswer(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().Message(), "unreadable /api/queue answer");
  }
  // After JSON decoding the value still has quotes around it, which the parser trims.
  EXPECT_EQ(ParseUiLanguage(R"({"ui_language":"\"de\""})"), "de");
  EXPECT_EQ(ParseUiLanguage(R"({"ui_language":"fr"})"), "");
  EXPECT_EQ(ParseUiLanguage("[1]"), "");
  // Nothing, unlike the "" of the two cases above, tells the caller to keep the language it has.
  EXPECT_EQ(ParseUiLanguage("not json"), std::nullopt);
}

TEST(LinkQueueTest, ResumesAQueueTheUpdaterPausedOnce) {
  const qv::test::TempDir dir;
  qv::test::HttpFake dashboard;
  dashboard.On("POST /api/queue/pause", 200, "{}");
  const LocalApiTarget target{.Port = static_cast<uint16_t>(dashboard.Port()), .Token = "tok"};
  const std::string marker = path::Join(dir.Path(), "paused_by_updater");
  const desktop::test::ShellLogCapture log;
  ResumeUpdaterPause(Context::Background(), marker, QueueControlFor(target));
  // Without a marker the dashboard is not even asked.
  EXPECT_EQ(dashboard.Count(), 0U);

  Must(os::WriteFile(marker, ""));
  ResumeUpdaterPause(Context::Background(), marker, QueueControlFor(target));
  EXPECT_EQ(dashboard.Last().Body, R"({"action":"resume"})");
  EXPECT_EQ(dashboard.Last().Header("X-Internal-Token"), "tok");
  // ResumeUpdaterPause works on the calling thread, so its effects can be checked at once, without
  // polling.
  EXPECT_FALSE(os::Exists(marker));
  EXPECT_TRUE(log.Contains("[Queue] Resumed the queue the updater had paused"));

  dashboard.On("POST /api/queue/pause", 503, "{}");
  // The successful resume removed the marker, so the refused one needs a new one.
  Must(os::WriteFile(marker, ""));
  ResumeUpdaterPause(Context::Background(), marker, QueueControlFor(target));
  EXPECT_TRUE(os::Exists(marker));
  EXPECT_TRUE(log.Contains(
      "[Shell] Could not resume the queue a former updater paused: /api/queue/pause answered 503"));
}

// The resume runs on a thread of its own: a call that throws there fails the attempt like a refusal, and the
// marker stays for the next boot.
TEST(LinkQueueTest, AResumeThatThrowsLeavesTheMarkerForTheNextBoot) {
  const qv::test::TempDir dir;
  const std::string marker = dir.Write("paused_by_updater", "");
  const desktop::test::ShellLogCapture log;
  // FetchQueueStatus is left empty, which is fine because the resume does not call it.
  StartUpdaterResume(marker, {.PostQueuePause = [](const Context&, bool) -> Status {
                       throw std::runtime_error("resume broke");
                     }});
  // This warning is written after the guard has logged the exception, so once it is there the next
  // check needs no waiting.
  EXPECT_TRUE(test::Eventually([&] {
    return log.Contains("[Shell] Could not resume the queue a former updater paused: resume broke");
  })) << log.Text();
  EXPECT_TRUE(log.Contains("[Queue] Resuming the queue the updater had paused failed: resume broke"));
  // The removal comes after the call that threw and was never reached.
  EXPECT_TRUE(os::Exists(marker));
}

// Nothing is asked before start-up has stored its context; then the settings and the queue, with the token.
TEST(LinkQueueTest, TheRefreshAsksTheDashboardOnceTheContextIsThere) {
  using namespace std::chrono_literals;
  test::HttpFake dashboard;
  dashboard.On("/api/settings", 200, R"({"ui_language":"de"})");
  dashboard.On("/api/queue", 200, R"({"active":1,"paused":false})");
  QueueLinkedApp linked;
  test::FakeClock clock;
  // The context carries the fake clock, so the task's sleep waits for that clock and not for real
  // time.
  const CancelScope running = Context::Background(clock).WithCancel();
  // Declared after all that it uses, so it is joined before the app, the clock and the context are
  // destroyed.
  std::jthread refresh([&] { QueueRefreshTask(running, linked.App); });

  // The timer appears when the first cycle is over and the task sleeps, so a count of 0 means that
  // the cycle asked nothing, not that it has yet to run.
  clock.AwaitTimer(10s);
  EXPECT_EQ(dashboard.Count(), 0u);
  linked.StoreContext(dashboard.Port(), "secret");
  clock.Advance(10s);
  const std::vector<test::RecordedRequest> first = dashboard.Await(2);
  // The order is fixed, since a cycle reads the language before the queue on one thread.
  EXPECT_EQ(first[0].Path, "/api/settings");
  EXPECT_EQ(first[1].Path, "/api/queue");
  for (const test::RecordedRequest& request : first) EXPECT_EQ(request.Header("X-Internal-Token"), "secret");
  // The join at the end of the scope would wait forever without this, as the loop watches its
  // context and not the thread's stop token.
  running.Cancel();
}

// The refresh runs on the start-up's thread for the shell's life: a cycle that throws is logged and the next
// one comes as usual.
TEST(LinkQueueTest, ARefreshThatThrowsIsLoggedAndTheNextOneComes) {
  using namespace std::chrono_literals;
  test::HttpFake dashboard;
  dashboard.On("/api/settings", 200, "{}");
  dashboard.On("/api/queue", 200, R"({"active":0,"paused":false})");
  QueueLinkedApp linked;
  linked.StoreContext(dashboard.Port());
  const desktop::test::ShellLogCapture log;
  std::atomic<int> refreshes = 0;
  // The other two callbacks stay empty and are skipped, so the exception comes from the last step
  // of a cycle, outside the guards around the two reads.
  const TrayFeed tray{.Refresh = [&] {
    ++refreshes;
    throw std::runtime_error("tray broke");
  }};
  test::FakeClock clock;
  const CancelScope running = Context::Background(clock).WithCancel();
  std::jthread refresh([&] { QueueRefreshTask(running, linked.App, tray); });

  ASSERT_TRUE(test::Eventually([&] {
    return log.Contains("[Queue] Refreshing the tray failed: tray broke");
  })) << log.Text();
  // The clock is advanced only when the task is known to be sleeping; otherwise the step could
  // come before the sleep began and not count towards it.
  clock.AwaitTimer(10s);
  clock.Advance(10s);
  // The second count shows that the first exception did not end the loop.
  EXPECT_TRUE(test::Eventually([&] { return refreshes == 2; }));
  running.Cancel();
}

// A language step that throws leaves the queue line current: the queue is still read and shown.
TEST(LinkQueueTest, ALanguageThatThrowsStillShowsTheQueue) {
  test::HttpFake dashboard;
  dashboard.On("/api/settings", 200, R"({"ui_language":"de"})");
  dashboard.On("/api/queue", 200, R"({"active":2,"paused":true})");
  QueueLinkedApp linked;
  linked.StoreContext(dashboard.Port());
  const desktop::test::ShellLogCapture log;
  // Written on the refresh thread and read on the test's, hence the guard; the flag below is
  // atomic for the same reason.
  Guarded<std::optional<QueueStatus>> shown;
  std::atomic<bool> refreshed = false;
  const TrayFeed tray{
      .ApplyUiLanguage = [](const std::string&) { throw std::runtime_error("language broke"); },
      .SetQueueStatus = [&](std::optional<QueueStatus> status) { *shown.Lock() = status; },
      .Refresh = [&] { refreshed = true; }};
  // This clock is never advanced, so the first cycle has to show everything.
  test::FakeClock clock;
  const CancelScope running = Context::Background(clock).WithCancel();
  std::jthread refresh([&] { QueueRefreshTask(running, linked.App, tray); });

  // Refresh is called last in a cycle, so once the flag is set the queue has already been handed
  // over and can be read.
  EXPECT_TRUE(test::Eventually([&] { return refreshed.load(); })) << log.Text();
  running.Cancel();
  const std::optional<QueueStatus> queue = *shown.Lock();
  // A queue read that failed would also reach the tray, but as nothing, so the value has to be
  // there before its fields are compared.
  ASSERT_TRUE(queue.has_value()) << log.Text();
  EXPECT_EQ(queue->Running, 2u);
  EXPECT_TRUE(queue->Paused);
  EXPECT_TRUE(log.Contains("[Queue] Reading the dashboard's language failed: language broke")) << log.Text();
}

}  // namespace
}  // namespace qv::link
