/*
 * Drives DecideBootMode and SetBootWaitMessage against a fake HTTP dashboard, a temporary
 * directory tree and, for the waiting cases, a fake clock and a real child process. The fixture
 * points the shell's web port at the fake dashboard, so a test picks the branch by what
 * "/api/version" answers, by moving a port, or by a children.lock that names an owner. Outcomes
 * are read from the returned mode or error, from the guarded DbPlan and OwnsServices, and from the
 * live status. The waiting tests run the decision on a second thread while the test thread moves
 * the clock.
 */
#include "desktop/host/boot_mode.h"

#include <future>

#include "base/path.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/process.h"
#include "support/daemon.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using qv::test::Must;

class HostBootMode : public testing::Test {
 protected:
  // Paths.Pg stays unset, so no private cluster is configured. RunDir is only named here, not
  // created, which lets a test tell whether anything made it.
  HostBootMode() {
    shell_.Paths = {.Home = dir_.Path(),
                    .Runtime = dir_.Mkdir("runtime"),
                    .Root = dir_.Mkdir("root"),
                    .EnvFile = dir_.Path("root/.env"),
                    .RunDir = dir_.Path("root/run"),
                    .LogsDir = dir_.Path("root/logs")};
    // The fake serves from the test's own process, so the check for another user on the port lets
    // the probe through.
    shell_.WebPort = static_cast<uint16_t>(dashboard_.Port());
    shell_.WorkerPort = static_cast<uint16_t>(test::FreePort());
    // SetBootWaitMessage returns early without handles or without a LiveStatus, so both must be in
    // place before any test looks at the status.
    state_->StoreHandles({.Queue = supervisor::MakeCommandQueue(),
                          .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
                          .ExitFlag = std::make_shared<std::atomic<bool>>(false)});
    app_.Manage(state_);
  }

  // Returns a copy, so an assertion holds no lock while a decision runs on another thread.
  supervisor::ShellStatus Live() const { return state_->Handles()->LiveStatus->Copy(); }

  // Declared before app_, whose initialiser reads this directory's path; members are built in the
  // order of declaration.
  test::TempDir dir_;
  test::HttpFake dashboard_;
  frame::App app_{dir_.Path()};
  std::shared_ptr<supervisor::SupervisorState> state_ = std::make_shared<supervisor::SupervisorState>();
  startup::ShellContext shell_;
  desktop::test::ShellLogCapture log_;
};

// Also a dashboard whose chunked answer has stray bytes after a chunk and a last chunk cut short, which the
// HTTP reader of dictation takes as they come.
TEST_F(HostBootMode, ADashboardThatAnswersIsAttached) {
  // In the second body the chunk of 4 bytes is {"ve, then "!!" stands where a line end belongs.
  // The next size, 20 in hexadecimal, promises 32 bytes but only 11 follow.
  const std::vector<std::pair<std::string, httpx::Headers>> answers = {
      {R"({"version":"1"})", {}}, {"4\r\n{\"ve!!20\r\nrsion\":\"1\"}", {{"Transfer-Encoding", "chunked"}}}};
  for (const auto& [body, headers] : answers) {
    SCOPED_TRACE(body);
    dashboard_.On("/api/version", 200, body, headers);
    // The first round leaves false here; without the reset the second round's check would pass
    // even if Attach wrote nothing.
    shell_.OwnsServices.Lock()->reset();
    const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
    ASSERT_TRUE(mode.has_value()) << mode.error().Message();
    EXPECT_EQ(*mode, supervisor::BootMode::kAttachToDashboard);
    EXPECT_EQ(shell_.OwnsServices.Copy(), std::optional<bool>(false));
    EXPECT_FALSE(shell_.DbPlan.Copy());
    EXPECT_TRUE(
        log_.Contains(fmt::format("[Shell] A dashboard already answers on {}: attach mode", shell_.WebPort)));
  }
}

// A dashboard's port that another server holds, and a worker's port that a program other than a worker holds,
// end the decision at once with what to do, before anything is prepared for the services.
TEST_F(HostBootMode, APortThatAnotherProgramHoldsEndsTheDecision) {
  // Both statuses lie outside 200 to 299, so the probe counts as no dashboard and the decision
  // goes on to OwnServices. The worker's port is free, so the loop there passes it and stops at
  // the web port, which the fake still holds.
  for (const int status : {404, 503}) {
    dashboard_.On("/api/version", status);
    const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
    ASSERT_FALSE(mode.has_value()) << status;
    EXPECT_THAT(
        mode.error().Message(),
        testing::StartsWith(fmt::format("port {} that the dashboard needs is in use by ", shell_.WebPort)));
    EXPECT_THAT(mode.error().Message(), testing::EndsWith("to a free port, then Retry"));
    // The error carries the kind of child whose start it stops; the window uses it to mark that
    // step.
    ASSERT_NE(mode.error().As<supervisor::ChildKind>(), nullptr);
    EXPECT_EQ(*mode.error().As<supervisor::ChildKind>(), supervisor::ChildKind::kWeb);
    // OwnServices stores the plan and the ownership only after both port checks, so a held port
    // leaves both empty.
    EXPECT_FALSE(shell_.DbPlan.Copy());
    EXPECT_FALSE(shell_.OwnsServices.Copy());
  }
  EXPECT_TRUE(log_.Contains("[Shell] Not starting the services: port "));

  // With nothing on the web port the probe fails, and only the worker's port is left to be found
  // held.
  shell_.WebPort = static_cast<uint16_t>(test::FreePort());
  // A program whose health route answers, but not as the worker, is no earlier worker.
  for (const auto& [status, body] : {std::pair<int, std::string>{404, ""}, {200, R"({"status":"ok"})"}}) {
    test::HttpFake other;
    other.On("/health", status, body);
    // Neither answer carries the worker's "service" entry that the earlier worker in the next test
    // gives, so the worker's port is not skipped and HeldPort reports it.
    shell_.WorkerPort = static_cast<uint16_t>(other.Port());
    const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
    ASSERT_FALSE(mode.has_value()) << status;
    EXPECT_THAT(mode.error().Message(), testing::StartsWith(fmt::format(
                                            "port {} that the worker needs is in use by ", other.Port())));
    EXPECT_THAT(mode.error().Message(), testing::HasSubstr("set WORKER_PORT in " + shell_.Paths.EnvFile));
    EXPECT_FALSE(shell_.DbPlan.Copy());
  }
}

// A worker of an earlier run on the worker's port is the supervisor's to stop when the worker's turn comes.
TEST_F(HostBootMode, FreePortsOrAnEarlierWorkerLeadToOwnServices) {
  shell_.WebPort = static_cast<uint16_t>(test::FreePort());
  const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
  ASSERT_TRUE(mode.has_value()) << mode.error().Message();
  EXPECT_EQ(*mode, supervisor::BootMode::kOwnServices);
  // NoCluster is a recorded plan, unlike the empty optional that a failed decision leaves behind.
  EXPECT_EQ(shell_.DbPlan.Copy(), std::optional<supervisor::DbPlan>(supervisor::NoCluster{}));
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::optional<bool>(true));
  EXPECT_EQ(Live().Phase, std::nullopt);

  test::HttpFake earlier;
  earlier.On("/health", 200, R"({"status":"ok","service":"quorvantelisk-worker"})");
  // This port is truly in use. The decision succeeds only because EarlierWorkerHolds makes the
  // loop skip HeldPort for the worker.
  shell_.WorkerPort = static_cast<uint16_t>(earlier.Port());
  const Result<supervisor::BootMode> again = DecideBootMode(Context::Background(), app_, shell_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, supervisor::BootMode::kOwnServices);
}

TEST_F(HostBootMode, AnAbandonedDecisionPreparesAndRecordsNothing) {
  dashboard_.On("/api/version", 404);
  const CancelScope abandoned = Context::Background().WithCancel();
  // Cancelled before the call, so the check at the top of OwnServices returns before
  // EnsurePrivateCluster is reached.
  abandoned.Cancel();
  EXPECT_FALSE(DecideBootMode(abandoned, app_, shell_).has_value());
  EXPECT_FALSE(shell_.DbPlan.Copy());
  EXPECT_FALSE(shell_.OwnsServices.Copy());
  EXPECT_FALSE(os::Exists(shell_.Paths.RunDir));
}

TEST_F(HostBootMode, TheWaitingTextShowsOnlyWhileStarting) {
  // The status is not yet kStarting, so the call returns before it writes phase or message.
  SetBootWaitMessage(app_, shell_, "Waiting for the Quorvantelisk logon task");
  EXPECT_EQ(Live().Message, std::nullopt);

  // The lock is a temporary that ends with this statement; SetBootWaitMessage takes the same lock
  // itself in the next one.
  state_->Handles()->LiveStatus->Lock()->State = supervisor::ServiceState::kStarting;
  SetBootWaitMessage(app_, shell_, "Waiting for the Quorvantelisk logon task");
  EXPECT_EQ(Live().Phase, std::optional<std::string>("waiting"));
  EXPECT_EQ(Live().Message, std::optional<std::string>("Waiting for the Quorvantelisk logon task"));
  SetBootWaitMessage(app_, shell_, std::nullopt);
  EXPECT_EQ(Live().Phase, std::nullopt);
  EXPECT_EQ(Live().Message, std::nullopt);
}

// A native launcher that owns the services: a Unix shell stands in for it.
class HostBootModeUnixTest : public HostBootMode {
 protected:
  // The launcher is started by its member initialiser, so its pid is known when this body writes
  // it to the lock file. The state must be kStarting or the waiting text would never be stored.
  HostBootModeUnixTest() {
    state_->Handles()->LiveStatus->Lock()->State = supervisor::ServiceState::kStarting;
    Must(os::MkdirAll(shell_.Paths.RunDir));
    Must(os::WriteFile(path::Join(shell_.Paths.RunDir, "children.lock"),
                       fmt::format("# owner native {}\nworker 1 sleep\n", launcher_->ID())));
  }
  ~HostBootModeUnixTest() override { launcher_->Kill(); }

  // The decision blocks in Sleep on the fake clock, so it needs its own thread while the test
  // advances time. A deferred launch would begin only at get(), and AwaitTimer would wait for a
  // timer that nobody sets.
  std::future<Result<supervisor::BootMode>> Decide(const Context& ctx) {
    return std::async(std::launch::async, [this, ctx] { return DecideBootMode(ctx, app_, shell_); });
  }
  std::string Awaited() const { return fmt::format("the native launcher (pid {})", launcher_->ID()); }

  test::FakeClock clock_;
  std::unique_ptr<os::Process> launcher_ = Must(os::Process::Start({.Argv = {"sh", "-c", "sleep 120"}}, {}));
};

TEST_F(HostBootModeUnixTest, ADashboardThatComesUpDuringTheWaitIsAttached) {
  // The first 503 answers the probe before the wait, the second the first pass of the loop, and
  // the 200 the pass after one pause: three requests in all.
  dashboard_.OnEach("/api/version", {test::Answer(503), test::Answer(503), test::Answer(200, "{}")});
  auto mode = Decide(Context::Background(clock_));
  // The pause of 1 s begins only after the text was published and the loop has probed once, so the
  // checks below cannot run too early.
  clock_.AwaitTimer(1s);
  EXPECT_EQ(Live().Phase, std::optional<std::string>("waiting"));
  EXPECT_EQ(Live().Message,
            fmt::format("Waiting for {} to start Quorvantelisk (up to 90s)\u2026", Awaited()));
  EXPECT_TRUE(log_.Contains(fmt::format("[Shell] {} runs the services; waiting for its dashboard on {}",
                                        Awaited(), shell_.WebPort)));
  clock_.Advance(1s);
  const Result<supervisor::BootMode> decided = mode.get();
  ASSERT_TRUE(decided.has_value()) << decided.error().Message();
  EXPECT_EQ(*decided, supervisor::BootMode::kAttachToDashboard);
  EXPECT_EQ(dashboard_.Count("/api/version"), 3u);
  // The text is cleared before Attach is called, so a successful wait leaves no trace in the
  // status.
  EXPECT_EQ(Live().Phase, std::nullopt);
  EXPECT_EQ(Live().Message, std::nullopt);
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::optional<bool>(false));
}

TEST_F(HostBootModeUnixTest, ALauncherWhoseDashboardNeverAnswersFailsTheDecision) {
  dashboard_.On("/api/version", 503);
  auto mode = Decide(Context::Background(clock_));
  // The passes at 0 to 89 s each end in a pause of 1 s, so 90 steps reach the deadline. The pass
  // at 90 s probes once more and then leaves the loop. Each step first awaits the timer; otherwise
  // the clock could move before the pause has begun.
  for (int second = 0; second < 90; ++second) clock_.AwaitAndAdvance(1s);
  const Result<supervisor::BootMode> decided = mode.get();
  ASSERT_FALSE(decided.has_value());
  EXPECT_EQ(
      decided.error().Message(),
      fmt::format("{} runs the services but its dashboard does not answer on port {} yet \u2014 Retry, or "
                  "see {}",
                  Awaited(), shell_.WebPort, path::Join(shell_.Paths.LogsDir, "worker.log")));
  EXPECT_EQ(Live().Phase, std::nullopt);
  // The wait was for a launcher, not the logon task, so the decision ends in an error instead of
  // falling back to the shell's own services.
  EXPECT_FALSE(shell_.DbPlan.Copy());
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::nullopt);
}

TEST_F(HostBootModeUnixTest, AStopDuringTheWaitEndsItWithoutClearingTheText) {
  dashboard_.On("/api/version", 503);
  const CancelScope boot = Context::Background(clock_).WithCancel();
  auto mode = Decide(boot);
  clock_.AwaitTimer(1s);
  // Cancelling makes Sleep return false; the check after the loop then returns ahead of the call
  // that would clear the text, which is why "waiting" is still there.
  boot.Cancel();
  EXPECT_FALSE(mode.get().has_value());
  EXPECT_EQ(Live().Phase, std::optional<std::string>("waiting"));
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::nullopt);
}

}  // namespace
}  // namespace qv::host
