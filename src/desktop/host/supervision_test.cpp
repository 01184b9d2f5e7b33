#include "desktop/host/supervision.h"

#include "desktop/host/commands.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"
#include "desktop/testing.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

// A second start within one process is refused, and the first supervisor's handles stay.
TEST(HostSupervisionTest, ASecondStartLeavesTheFirstSupervisor) {
  const test::TempDir dir;
  frame::App app(dir.Path());
  const auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  ASSERT_TRUE(state->StoreHandles({.Queue = supervisor::MakeCommandQueue(),
                                   .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
                                   .ExitFlag = std::make_shared<std::atomic<bool>>(false)}));
  const std::shared_ptr<const supervisor::SupervisorHandles> first = state->Handles();
  const desktop::test::ShellLogCapture log;

  StartSupervisor(app, std::make_shared<startup::ShellContext>());
  EXPECT_EQ(state->Handles(), first);
  EXPECT_TRUE(log.Contains("[Supervisor] Supervisor already started"));
  EXPECT_EQ(log.Records().size(), 1u);
  // Nothing was queued for the first supervisor either.
  EXPECT_FALSE(first->Queue->TryReceive().has_value());
}

// The exit came while the start was still under way: the start that reaches the supervisor afterwards boots
// nothing, since nobody would stop what it started.
TEST(HostSupervisionTest, AStartThatComesAfterTheExitStartsNoSupervisor) {
  const test::TempDir dir;
  frame::App app(dir.Path());
  const auto state = std::make_shared<supervisor::SupervisorState>();
  app.Manage(state);
  const desktop::test::ShellLogCapture log;

  ExitPath(app);
  StartSupervisor(app, std::make_shared<startup::ShellContext>());
  EXPECT_EQ(state->Handles(), nullptr);
  EXPECT_TRUE(log.Contains("[Supervisor] Not started: the shell is stopping")) << log.Text();
  EXPECT_FALSE(log.Contains("[Supervisor] Starting")) << log.Text();
}

}  // namespace
}  // namespace qv::host
