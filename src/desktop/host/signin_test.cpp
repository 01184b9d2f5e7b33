/*
 * Checks the sign-in ticket, the address built around it and the navigation that uses both, the
 * last against a fake dashboard and a shell context filled by hand. The ticket and address tests
 * compare whole strings, so a change of format shows here first. The navigation test calls
 * DashboardLoginUrl twice on the same app, and its two halves differ in who owns the services.
 */
#include "desktop/host/signin.h"

#include "base/crypto.h"
#include "base/path.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

TEST(HostSignInTest, TicketsAreHmacsOfTheLabelAndTheSecond) {
  EXPECT_EQ(kTicketLabel.size(), 31U);
  const std::string ticket = SignInTicket("token", 1700000000);
  EXPECT_EQ(ticket,
            "1700000000." + crypto::HmacSha256Hex("token", "quorvantelisk-desktop-signin-v1 1700000000"));
  // Position 11 is past the ten digits and the dot, so the MACs alone are compared; the seconds in
  // front would differ anyway.
  EXPECT_NE(SignInTicket("token", 1700000001).substr(11), ticket.substr(11));
  const std::string long_token(100, 'k');
  // HMAC-SHA256 first hashes a key longer than its 64-byte block, so the 100-byte token and its
  // digest give the same MAC.
  EXPECT_EQ(SignInTicket(long_token, 5), SignInTicket(crypto::Sha256(long_token), 5));
}

TEST(HostSignInTest, AddressesCarryTheTicketOnlyWithAToken) {
  EXPECT_EQ(SignInUrl(3300, "t", 7),
            "http://127.0.0.1:3300/api/auth/desktop?ticket=" + SignInTicket("t", 7) + "&next=%2F");
  EXPECT_EQ(SignInUrl(3200, std::nullopt, 7), "http://127.0.0.1:3200/");
  // An empty token counts as no token.
  EXPECT_EQ(SignInUrl(3200, "", 7), "http://127.0.0.1:3200/");
}

// After a boot of its own services the window is signed in and a queue that an updater paused is resumed
// once; attached to somebody else's dashboard, the shell leaves that queue alone.
TEST(HostSignInTest, OnlyOwnServicesResumeTheQueueAnUpdaterPaused) {
  test::TempDir dir;
  test::HttpFake dashboard;
  dashboard.On("/api/queue/pause", 200, "{}");
  frame::App app(dir.Path());
  startup::ShellContext shell;
  shell.Paths.RunDir = dir.Path();
  shell.WebPort = static_cast<uint16_t>(dashboard.Port());
  *shell.ApiToken.Lock() = "secret";
  const std::string marker = dir.Write("paused_by_updater", "");

  *shell.OwnsServices.Lock() = false;
  DashboardLoginUrl(app, shell);
  ASSERT_EQ(app.Navigations().size(), 1U);
  EXPECT_THAT(app.Navigations().back(), testing::HasSubstr("/api/auth/desktop?ticket="));

  *shell.OwnsServices.Lock() = true;
  DashboardLoginUrl(app, shell);
  const test::RecordedRequest resume = dashboard.Await(1, "/api/queue/pause").front();
  EXPECT_EQ(resume.Body, R"({"action":"resume"})");
  EXPECT_EQ(resume.Header("X-Internal-Token"), "secret");
  // The marker goes after the answer has come, on the resume's own thread, so its removal has to
  // be awaited.
  EXPECT_TRUE(test::Eventually([&] { return !os::Stat(marker); }));
  EXPECT_EQ(dashboard.Count("/api/queue/pause"), 1U);
}

}  // namespace
}  // namespace qv::host
