// What another user serves on the ports that the shell's services use: the shell's side runs as an ordinary
// user, and the administrator that runs the tests is that other user, with a dashboard of its own that
// answers everything.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "desktop/database/cluster.h"
#include "desktop/host/boot_mode.h"
#include "desktop/host/children.h"
#include "desktop/host/earlier_worker.h"
#include "desktop/host/release_notice.h"
#include "desktop/host/signin.h"
#include "desktop/link/http.h"
#include "desktop/process/posix/account_testing.h"
#include "desktop/testing.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "os/process_identity.h"
#include "support/daemon.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;
using testing::HasSubstr;

class AnotherUserUnixTest : public testing::Test {
 protected:
  AnotherUserUnixTest() {
    Must(os::Chmod(dir_.Path(), 0777));
    shell_.Paths = {.Home = dir_.Path(),
                    .Runtime = dir_.Path("runtime"),
                    .Root = dir_.Path(),
                    .EnvFile = dir_.Path(".env"),
                    .RunDir = dir_.Path("run"),
                    .LogsDir = dir_.Path("logs")};
    shell_.WebPort = static_cast<uint16_t>(theirs_.Port());
    shell_.WorkerPort = static_cast<uint16_t>(qv::test::FreePort());
    *shell_.ApiToken.Lock() = "the-internal-token";
    theirs_.On("/", 200, R"({"version":"1","active":0,"paused":false})");
  }

  void SetUp() override {
    ASSERT_TRUE(os::IsElevated()) << "another user's server needs the tests to run as the administrator";
  }

  qv::test::TempDir dir_;
  qv::test::HttpFake theirs_;
  startup::ShellContext shell_;
};

// Another user's dashboard on the dashboard's port is not attached: the decision ends naming the port, its
// holder as another user's and WEB_PORT, and neither the decision, a call of the tray nor the sign-in sends
// it anything, so that it never sees the token, the ticket or the window.
TEST_F(AnotherUserUnixTest, ADashboardOfAnotherUserIsSentNothing) {
  frame::App app(dir_.Path());
  const std::string said = process::test::RunAs(process::test::ShellUser(), [&] {
    const Result<supervisor::BootMode> mode = DecideBootMode(Context::Background(), app, shell_);
    const Result<std::string> queue = link::LocalApiRequest(
        Context::Background(), shell_.WebPort, "GET", "/api/queue", *shell_.ApiToken.Lock(), std::nullopt);
    DashboardLoginUrl(app, shell_);
    return fmt::format("{}\n{}", mode ? "attached or own services" : mode.error().Message(),
                       queue ? "answered" : queue.error().Message());
  });
  // The tests' own process holds it here, and the shell's side, a thread of it, sees that one.
  EXPECT_THAT(said, HasSubstr(fmt::format("port {} that the dashboard needs is in use by ", shell_.WebPort)));
  EXPECT_THAT(said,
              HasSubstr(fmt::format(": stop that program, or set WEB_PORT in {} to a free port, then Retry",
                                    shell_.Paths.EnvFile)));
  EXPECT_THAT(said, HasSubstr(fmt::format("/api/queue was not asked: port {} is held by a program of another "
                                          "user",
                                          shell_.WebPort)));
  EXPECT_EQ(theirs_.Count(), 0u);
  EXPECT_TRUE(app.Navigations().empty());
  EXPECT_EQ(shell_.OwnsServices.Copy(), std::nullopt);
}

// Another user's server on the worker's port is not asked for the release's news with the token.
TEST_F(AnotherUserUnixTest, TheReleaseCheckSendsAnotherUsersWorkerPortNothing) {
  frame::App app(dir_.Path());
  shell_.WorkerPort = static_cast<uint16_t>(theirs_.Port());
  process::test::RunAs(process::test::ShellUser(), [&] {
    CheckReleaseOnce(Context::Background(), app, shell_);
    return std::string();
  });
  EXPECT_EQ(theirs_.Count(), 0u);
}

// A worker of another ordinary user on the worker's port, as another user's copy of the program runs on the
// same default port, is not asked to leave with the token and is not taken for an earlier worker of ours: it
// holds the port as any other program does. The administrator's worker, one run elevated, is still asked.
TEST_F(AnotherUserUnixTest, AnotherOrdinaryUsersWorkerIsNotSentTheRelease) {
  std::unique_ptr<qv::test::HttpFake> ordinary;
  process::test::RunAs(process::test::UserOfItsOwn(), [&] {
    ordinary = std::make_unique<qv::test::HttpFake>();
    return std::string();
  });
  for (qv::test::HttpFake* worker : {ordinary.get(), &theirs_}) {
    worker->On("GET /health", 200, R"({"status":"ok","service":"quorvantelisk-worker"})");
    worker->On("POST /internal/elevation/release", 409, R"({"error":"the worker is not elevated"})");
  }
  const auto look = [&](qv::test::HttpFake& worker) {
    shell_.WorkerPort = static_cast<uint16_t>(worker.Port());
    return process::test::RunAs(process::test::ShellUser(), [&] {
      const Context ctx = Context::Background();
      const bool holds = EarlierWorkerHolds(ctx, shell_);
      ReleaseDashboardWorker(ctx, shell_);
      const std::string held = HeldPort(ctx, shell_, supervisor::ChildKind::kWorker).value_or("free");
      return fmt::format("holds: {}\n{}", holds, held);
    });
  };
  const std::string seen = look(*ordinary);
  EXPECT_THAT(seen, HasSubstr("holds: false"));
  EXPECT_THAT(seen, HasSubstr(fmt::format("port {} that the worker needs is in use by ", ordinary->Port())));
  EXPECT_EQ(ordinary->Requests("POST /internal/elevation/release").size(), 0u) << seen;
  EXPECT_THAT(look(theirs_), HasSubstr("holds: true"));
  EXPECT_EQ(theirs_.Requests("POST /internal/elevation/release").size(), 1u);
}

// A port of the private cluster that another program holds is named, with the program where it can be told
// and what to do, and sent nothing; a free one is not.
TEST_F(AnotherUserUnixTest, AClusterPortThatAnotherProgramHoldsIsNamed) {
  const startup::PgPaths pg{.DataDir = dir_.Path("pgdata"), .EnvFile = dir_.Path("postgres.env")};
  const auto held = [&](int port) {
    Must(os::WriteFile(pg.EnvFile, fmt::format("PGPORT={}\n", port)));
    Must(os::Chmod(pg.EnvFile, 0644));
    return process::test::RunAs(process::test::ShellUser(),
                                [&] { return database::HeldClusterPort(pg).value_or("free"); });
  };
  EXPECT_EQ(held(qv::test::FreePort()), "free");
  EXPECT_EQ(
      held(theirs_.Port()),
      fmt::format("port {} of the database in {} is in use by desktop_test (pid {}): stop that program, "
                  "or give the database a free port as PGPORT and in DATABASE_URL in {} and as port in "
                  "{}, then Retry",
                  theirs_.Port(), pg.DataDir, os::OwnPid(), pg.EnvFile,
                  path::Join(pg.DataDir, "postgresql.conf")));
  EXPECT_EQ(theirs_.Count(), 0u);
}

}  // namespace
}  // namespace qv::host
