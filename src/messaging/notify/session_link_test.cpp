/*
 * Checks the three ways to a link: a configured base, a tailnet address that answers, and a
 * tailnet name. A scripted program stands in for tailscale, and its call count shows when the
 * probe ran.
 */
#include "messaging/notify/session_link.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/daemon.h"
#include "support/http_fake.h"
#include "support/scripted_agent.h"

namespace qv::notify {
namespace {

// Each test has its own Tailnet, because a host kept in the shared one would carry over to the
// next test.
class SessionLinkTest : public ::testing::Test {
 protected:
  SessionLinkTest() {
    program_.Install("tailscale");
    program_.PutOnPath();
  }

  std::string Link(std::string_view id = "s", std::string_view vendor = "") {
    return SessionLink(Context::Background(), id, vendor, tailnet_);
  }

  test::ScopedConfig config_;
  test::ScriptedAgent program_;
  Tailnet tailnet_;
};

TEST_F(SessionLinkTest, AConfiguredBaseNeedsNoProbe) {
  config_.Set("DASHBOARD_URL", "https://dash.test/");
  // The trailing slash of the setting does not double, and the id is escaped: the space becomes +
  // and the slash %2F.
  EXPECT_EQ(Link("a b/c", "openai"), "https://dash.test/sessions?id=a+b%2Fc&provider=codex");
  EXPECT_EQ(Link(""), "");
  EXPECT_TRUE(program_.Calls().empty());
}

TEST_F(SessionLinkTest, ALoopbackDashboardMustAnswerOnTheTailnet) {
  program_.Always(test::Script().Print(R"({"Self": {"TailscaleIPs": ["fd7a::1", "127.0.0.1"]}})"));
  // Nothing listens on this port, so the connection test fails and there is no link.
  config_.Set("WEB_PORT", std::to_string(test::FreePort()));
  EXPECT_EQ(Link(), "");

  const test::HttpFake dashboard;
  config_.Set("WEB_PORT", std::to_string(dashboard.Port()));
  EXPECT_EQ(Link(), dashboard.URL("/sessions?id=s&provider=claude"));
  // Two links but one run: the host was kept from the first, while the dashboard was tested again.
  EXPECT_EQ(program_.Calls().size(), 1U);
}

TEST_F(SessionLinkTest, WithoutAnIPv4AddressTheNameIsUsed) {
  program_.Always(test::Script().Print(R"({"Self": {"DNSName": "box.test.", "TailscaleIPs": ["fd7a::1"]}})"));
  // This is not a loopback address, so no connection to box.test is tried.
  config_.Set("WEB_HOST", "0.0.0.0");
  EXPECT_EQ(Link("s", "google"), "http://box.test:3200/sessions?id=s&provider=gemini");
}

}  // namespace
}  // namespace qv::notify
