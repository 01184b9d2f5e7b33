/*
 * Checks the request bytes, the dashboard call, the time limit and the database probe of the
 * shell's HTTP client. The byte test needs no server; the others talk to a fake HTTP server on a
 * port of its own. For the database that fake plays a listener that is no PostgreSQL, and the
 * connection file written by the test leads the probe to it.
 */
#include "desktop/link/http.h"

#include <string>

#include "base/path.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::link {
namespace {

using qv::test::Must;

TEST(LinkHttpTest, WritesExactlyItsRequest) {
  // An empty string is still a body and announces its type and a length of 0; the second request,
  // with nullopt, has neither header.
  EXPECT_EQ(BuildRequest(3200, "PUT", "/api/settings", {{"X-Internal-Token", "t"}}, std::string()),
            "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1:3200\r\nUser-Agent: quorvantelisk-desktop\r\n"
            "Accept: application/json\r\nConnection: close\r\nX-Internal-Token: t\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(BuildRequest(8000, "GET", "/health", {}, std::nullopt),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: quorvantelisk-desktop\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(LinkHttpTest, LocalApiCallsCarryTheTokenAndJudgeTheStatus) {
  qv::test::HttpFake dashboard;
  dashboard.On("GET /api/queue", 200, R"({"active":1})");
  dashboard.On("POST /api/queue/pause", 204);
  const auto port = static_cast<uint16_t>(dashboard.Port());
  EXPECT_EQ(Must(LocalApiRequest(Context::Background(), port, "GET", "/api/queue", "tok", std::nullopt)),
            R"({"active":1})");
  EXPECT_EQ(dashboard.Last("/api/queue").Header("X-Internal-Token"), "tok");
  EXPECT_TRUE(LocalApiRequest(Context::Background(), port, "POST", "/api/queue/pause", std::nullopt, "{}")
                  .has_value());
  // Without a token the header is left out altogether, not sent empty.
  EXPECT_FALSE(dashboard.Last("/api/queue/pause").Headers.Has("X-Internal-Token"));
  const auto missing =
      LocalApiRequest(Context::Background(), port, "GET", "/api/other", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The path is not set up on the fake, which answers 404; the error text names the path and the
  // status.
  EXPECT_EQ(missing.error().Message(), "/api/other answered 404");
}

TEST(LinkHttpTest, NoAnswerWithinTheLimitIsNone) {
  qv::test::HttpFake hanging;
  hanging.On("/", qv::test::Hang);
  // The fake accepts the request and never answers, so the 300 ms limit has to end the exchange.
  EXPECT_FALSE(SendHttpRequest(Context::Background(), std::chrono::milliseconds(300),
                               static_cast<uint16_t>(hanging.Port()), "GET", "/", {}, std::nullopt)
                   .has_value());
}

TEST(LinkHttpTest, TheDatabaseIsReadyOnlyWhenItAsksForAuthentication) {
  const qv::test::TempDir dir;
  startup::ShellContext shell;
  shell.Paths.Pg = startup::PgPaths{.EnvFile = path::Join(dir.Path(), "postgres.env")};
  // No connection file: nothing to wait for.
  EXPECT_TRUE(ProbeService(Context::Background(), shell, supervisor::ChildKind::kDb));
  // A listener that accepts the connection but does not answer as a serving PostgreSQL is not ready.
  qv::test::HttpFake other;
  // The file now names the fake's port. The fake belongs to the test's own user, so what fails is
  // the answer, which does not begin with 'R'.
  Must(os::WriteFile(shell.Paths.Pg->EnvFile, fmt::format("PGPORT={}\n", other.Port())));
  EXPECT_FALSE(ProbeService(Context::Background(), shell, supervisor::ChildKind::kDb));
  // The plan is looked at before the connection file, so the same file and listener now give true.
  shell.DbPlan.Lock()->emplace(supervisor::Unavailable{"none"});
  EXPECT_TRUE(ProbeService(Context::Background(), shell, supervisor::ChildKind::kDb));
}

}  // namespace
}  // namespace qv::link
