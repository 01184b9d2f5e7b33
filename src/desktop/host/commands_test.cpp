/*
 * Tests the status, retry and exit commands against a managed supervisor state: before any handles
 * are stored, once they are stored, and during the exit. Where handles are needed the tests build
 * them by hand and read the command queue to see what was sent. The last test runs the real
 * supervision loop on a thread, with a host whose boot decision lingers, so that the exit has
 * something to wait for.
 */
#include "desktop/host/commands.h"

#include <thread>

#include "desktop/host/supervision.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"
#include "desktop/supervisor/supervise.h"
#include "desktop/supervisor/testing.h"
#include "desktop/testing.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::host {
namespace {

// With no state managed the status is the default one. With a state but no stored handles the
// slot's own status decides, so kStarting leaves the retry without effect and kCrashed requests a
// restart.
TEST(HostCommandsTest, BeforeTheSupervisorRunsTheSlotAnswers) {
  frame::App app(".");
  EXPECT_EQ(ShellStatusNow(app), supervisor::ShellStatus{});
  auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  supervisor::SetShellStatus(*state, {.State = supervisor::ServiceState::kStarting});
  RetryBoot(app);
  EXPECT_FALSE(app.RestartRequested());
  const desktop::test::ShellLogCapture log;
  supervisor::SetShellStatus(*state, {.State = supervisor::ServiceState::kCrashed});
  RetryBoot(app);
  EXPECT_TRUE(app.RestartRequested());
  EXPECT_TRUE(log.Contains("[Shell] Retry after a failed start: restarting the app"));
  // No handles were ever stored here, so this returns without waiting for a reply.
  ExitPath(app);
}

TEST(HostCommandsTest, ASecondSupervisorStartLogsAndKeepsTheFirstHandles) {
  frame::App app(".");
  auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  const supervisor::SupervisorHandles first{
      .Queue = supervisor::MakeCommandQueue(),
      .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
      .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(state->StoreHandles(first));
  const desktop::test::ShellLogCapture log;
  StartSupervisor(app, std::make_shared<startup::ShellContext>());
  EXPECT_EQ(log.Text(), "[Supervisor] Supervisor already started\n");
  // The queues are compared as shared pointers: the first queue itself must still be in place, not
  // a similar one. It must also be empty, so that the refused start has sent no boot into it.
  EXPECT_EQ(state->Handles()->Queue, first.Queue);
  EXPECT_FALSE(first.Queue->TryReceive().has_value());
}

TEST(HostCommandsTest, TheExitPathStopsTheSupervisorAndWaitsForItsReply) {
  frame::App app(".");
  auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  const supervisor::SupervisorHandles handles{
      .Queue = supervisor::MakeCommandQueue(),
      .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
      .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(state->StoreHandles(handles));
  EXPECT_FALSE(state->StoreHandles(handles));
  RetryBoot(app);
  // Receiving also drains the queue, so the check after the crash sees only what the second retry
  // sends.
  EXPECT_TRUE(std::holds_alternative<supervisor::Boot>(*handles.Queue->TryReceive()));
  EXPECT_FALSE(app.RestartRequested());
  // After a failed start the settings that mend it are read again, by a new start.
  handles.LiveStatus->Lock()->State = supervisor::ServiceState::kCrashed;
  RetryBoot(app);
  EXPECT_TRUE(app.RestartRequested());
  EXPECT_FALSE(handles.Queue->TryReceive().has_value());

  // Plays the supervisor's part. The flag must already be set when the Stop arrives, and the reply
  // is what lets ExitPath return before its 120 s limit.
  std::jthread supervisor([&] {
    auto command = handles.Queue->Receive(Context::Background());
    ASSERT_TRUE(command.has_value());
    ASSERT_TRUE(std::holds_alternative<supervisor::Stop>(*command));
    EXPECT_TRUE(handles.ExitFlag->load());
    (void)std::get<supervisor::Stop>(*command).Reply->TrySend(true);
  });
  ExitPath(app);
  supervisor.join();
}

// A decision whose context ends goes on with a blocking step, as the cluster's preparation does, and then
// reaches into what the application owns.
class LingeringDecision : public desktop::test::QuietHost {
 public:
  Result<supervisor::BootMode> DecideBootMode(const Context& ctx) override {
    Started = true;
    // Blocks until the boot's context ends. The 300 ms after it ignore the context, so an exit
    // path that did not join this step would return while Ended is still false.
    AwaitDone(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Ended = true;
    return Error("abandoned");
  }

  std::atomic<bool> Started = false;
  std::atomic<bool> Ended = false;
};

// The exit abandons a boot whose decision is under way; the decision's last step ends before the exit path
// returns, and with it the application, rather than on a thread of its own that outlives both.
TEST(HostCommandsTest, TheExitPathWaitsForTheStepsThatTheBootAbandoned) {
  frame::App app(".");
  auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  auto host = std::make_shared<LingeringDecision>();
  supervisor::SupervisorRecord record;
  record.Host = host;
  record.Settings.ReadyPollInterval = std::chrono::milliseconds(5);
  record.Handles = {.Queue = supervisor::MakeCommandQueue(),
                    .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
                    .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(state->StoreHandles(record.Handles));
  record.Handles.Queue->TrySend(supervisor::Boot{});
  const desktop::test::ShellLogCapture log;
  std::jthread supervisor([&] { supervisor::SuperviseServices(Context::Background(), record); });
  // The exit must meet a decision that is under way; a Stop sent earlier could not show that an
  // abandoned step is waited for.
  EXPECT_TRUE(test::Eventually([&] { return host->Started.load(); }));

  ExitPath(app);
  EXPECT_TRUE(log.Contains("[Supervisor] Stop requested while preparing; boot abandoned"));
  EXPECT_TRUE(host->Ended.load());
  record.Handles.Queue->Close();
}

}  // namespace
}  // namespace qv::host
