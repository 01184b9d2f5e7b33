#include "desktop/host/release_notice.h"

#include <string>

#include "base/path.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;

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

}  // namespace
}  // namespace qv::host
