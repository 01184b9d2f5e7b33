#include "desktop/host/boot_mode.h"

#include "desktop/testing.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

class HostBootMode : public testing::Test {
 protected:
  HostBootMode() {
    shell_.Paths = {.Home = dir_.Path(),
                    .Runtime = dir_.Mkdir("runtime"),
                    .Root = dir_.Mkdir("root"),
                    .EnvFile = dir_.Path("root/.env"),
                    .RunDir = dir_.Path("root/run"),
                    .LogsDir = dir_.Path("root/logs")};
    shell_.WebPort = static_cast<uint16_t>(dashboard_.Port());
    state_->StoreHandles({.Queue = supervisor::MakeCommandQueue(),
                          .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
                          .ExitFlag = std::make_shared<std::atomic<bool>>(false)});
    app_.Manage(state_);
  }

  supervisor::ShellStatus Live() const { return state_->Handles()->LiveStatus->Copy(); }

  test::TempDir dir_;
  test::HttpFake dashboard_;
  frame::App app_{dir_.Path()};
  std::shared_ptr<supervisor::SupervisorState> state_ = std::make_shared<supervisor::SupervisorState>();
  startup::ShellContext shell_;
  desktop::test::ShellLogCapture log_;
};

TEST_F(HostBootMode, ADashboardThatAnswersIsAttached) {
  dashboard_.On("/api/version", 200, R"({"version":"1"})");
  const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
  ASSERT_TRUE(mode.has_value()) << mode.error().Message();
  EXPECT_EQ(*mode, supervisor::BootMode::kAttachToDashboard);
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::optional<bool>(false));
  EXPECT_FALSE(shell_.DbPlan.Copy());
  EXPECT_TRUE(
      log_.Contains(fmt::format("[Shell] A dashboard already answers on {}: attach mode", shell_.WebPort)));
}

TEST_F(HostBootMode, AnotherServerOnThePortLeadsToOwnServices) {
  for (const int status : {404, 503}) {
    dashboard_.On("/api/version", status);
    const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app_, shell_);
    ASSERT_TRUE(mode.has_value()) << mode.error().Message();
    EXPECT_EQ(*mode, supervisor::BootMode::kOwnServices) << status;
    EXPECT_EQ(shell_.DbPlan.Copy(), std::optional<supervisor::DbPlan>(supervisor::NoCluster{}));
    EXPECT_EQ(shell_.OwnsServices.Copy(), std::optional<bool>(true));
    EXPECT_EQ(Live().Phase, std::nullopt);
  }
}

TEST_F(HostBootMode, AnAbandonedDecisionPreparesAndRecordsNothing) {
  dashboard_.On("/api/version", 404);
  const CancelScope abandoned = Context::Background().WithCancel();
  abandoned.Cancel();
  EXPECT_FALSE(DecideBootMode(abandoned, app_, shell_).has_value());
  EXPECT_FALSE(shell_.DbPlan.Copy());
  EXPECT_FALSE(shell_.OwnsServices.Copy());
  EXPECT_FALSE(os::Exists(shell_.Paths.RunDir));
}

TEST_F(HostBootMode, TheWaitingTextShowsOnlyWhileStarting) {
  SetBootWaitMessage(app_, shell_, "Waiting for the Quorvantelisk logon task");
  EXPECT_EQ(Live().Message, std::nullopt);

  state_->Handles()->LiveStatus->Lock()->State = supervisor::ServiceState::kStarting;
  SetBootWaitMessage(app_, shell_, "Waiting for the Quorvantelisk logon task");
  EXPECT_EQ(Live().Phase, std::optional<std::string>("waiting"));
  EXPECT_EQ(Live().Message, std::optional<std::string>("Waiting for the Quorvantelisk logon task"));
  SetBootWaitMessage(app_, shell_, std::nullopt);
  EXPECT_EQ(Live().Phase, std::nullopt);
  EXPECT_EQ(Live().Message, std::nullopt);
}

}  // namespace
}  // namespace qv::host
