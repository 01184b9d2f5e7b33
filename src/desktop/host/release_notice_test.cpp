#include "desktop/host/release_notice.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "base/path.h"
#include "desktop/frame/headless.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;

// A body whose notification service throws instead of answering.
class ThrowingNotifierBody final : public frame::Headless {
 public:
  Status Notify(const frame::Notification&) override {
    ++Attempts;
    throw std::runtime_error("notifier broke");
  }

  int Attempts = 0;
};

class HostReleaseNoticeTest : public testing::Test {
 protected:
  HostReleaseNoticeTest() {
    shell_.Paths.RunDir = path::Join(dir_.Path(), "run");
    shell_.WorkerPort = static_cast<uint16_t>(worker_.Port());
    shell_.ApiToken.Lock()->emplace("tok");
  }
  void Status(std::string body) { worker_.On("GET /internal/update/status", 200, std::move(body)); }
  std::string Marker() {
    return os::ReadFile(path::Join(dir_.Path(), "run", "release_notified")).value_or("");
  }

  qv::test::TempDir dir_;
  qv::test::HttpFake worker_;
  startup::ShellContext shell_;
  frame::App app_{"."};
};

TEST_F(HostReleaseNoticeTest, AnnouncesANewBuildOnce) {
  Status(R"({"enabled":true,"available":true,"latest":{"build":270,"ci_tag":"v270"},"dismissed_build":0,)"
         R"("install":{"unix":"  ","windows":"  "}})");
  CheckReleaseOnce(Context::Background(), app_, shell_);
  ASSERT_EQ(app_.Notifications().size(), 1U);
  EXPECT_EQ(app_.Notifications()[0].Title, "Quorvantelisk");
  EXPECT_THAT(app_.Notifications()[0].Body,
              testing::StartsWith("Quorvantelisk build 270 (v270) is available — run this to update:\n"));
  EXPECT_THAT(app_.Notifications()[0].Body, testing::HasSubstr("https://quorvantelisk.invalid/install."));
  EXPECT_EQ(Marker(), "270");
  EXPECT_EQ(worker_.Last().Header("X-Internal-Token"), "tok");
  CheckReleaseOnce(Context::Background(), app_, shell_);
  EXPECT_EQ(app_.Notifications().size(), 1U);
}

TEST_F(HostReleaseNoticeTest, StaysQuietWhenOffDismissedOrNoNewer) {
  for (const char* status : {R"({"enabled":false,"available":true,"latest":{"build":5}})",
                             R"({"available":true,"latest":{"build":5},"dismissed_build":5})",
                             R"({"available":true,"latest":{"build":0}})",
                             R"({"available":false,"latest":{"build":5}})", "not json"}) {
    Status(status);
    CheckReleaseOnce(Context::Background(), app_, shell_);
    EXPECT_TRUE(app_.Notifications().empty()) << status;
  }
  Must(os::MkdirAll(shell_.Paths.RunDir));
  Must(os::WriteFile(path::Join(shell_.Paths.RunDir, "release_notified"), " letters "));
  Status(R"({"available":true,"latest":{"build":6},"dismissed_build":5})");
  CheckReleaseOnce(Context::Background(), app_, shell_);
  ASSERT_EQ(app_.Notifications().size(), 1U);
  EXPECT_THAT(app_.Notifications()[0].Body, testing::StartsWith("Quorvantelisk build 6 is available"));
}

// A notification that cannot be shown still counts as the announcement: the marker is written all the same,
// so the build is not announced again an hour later.
TEST_F(HostReleaseNoticeTest, ANotificationThatThrowsStillRecordsTheBuild) {
  auto body = std::make_unique<ThrowingNotifierBody>();
  const ThrowingNotifierBody& notifier = *body;
  frame::App app(frame::AppConfig{}, ".", std::move(body));
  const desktop::test::ShellLogCapture log;
  Status(R"({"available":true,"latest":{"build":271},"dismissed_build":0})");
  CheckReleaseOnce(Context::Background(), app, shell_);
  EXPECT_EQ(notifier.Attempts, 1);
  EXPECT_EQ(Marker(), "271");
  EXPECT_TRUE(log.Contains("[Release] Showing the notification failed: notifier broke")) << log.Text();

  CheckReleaseOnce(Context::Background(), app, shell_);
  EXPECT_EQ(notifier.Attempts, 1);
  EXPECT_EQ(log.Count("[Release] Build 271 is available"), 1U) << log.Text();
}

}  // namespace
}  // namespace qv::host
