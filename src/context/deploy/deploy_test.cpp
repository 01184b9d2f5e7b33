/*
 * Checks how targets are loaded, how commands are wrapped and how logs are followed, with a test
 * database, temporary folders and real processes. Logs are either written by hand, to fix the
 * exact bytes, or left by detached runs. The fixture's FollowLog gathers what Follow hands over,
 * and the tests compare those lines and the exit code.
 */
#include "context/deploy/deploy.h"

#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "base/text.h"
#include "context/deploy/shell.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "vault/testing.h"

namespace qv::deploy {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DeployTest : public ::testing::Test {
 protected:
  // Adds to lines_ without clearing it, so a second call in one test appends to the lines of the
  // first.
  Followed FollowLog(const Context& ctx, const Started& run) {
    return Follow(ctx, run.LogPath, run.Offset, run.PID,
                  [&](std::string_view line) { lines_.emplace_back(line); });
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  // Refers into config_, which therefore has to be declared first.
  const test::TempDir& root_ = config_.Root();
  std::vector<std::string> lines_;
};

TEST_F(DeployTest, LoadsARepositoryAndNeverFallsBackToTheSystem) {
  test::Database db;
  const int64_t own = db.InsertRepo({{"name", "my app"},
                                     {"provider", "Local"},
                                     {"gitea_url", root_.Mkdir("app")},
                                     {"deploy_cmd", " make "}});
  const Target custom = Must(LoadWithAction(ctx_, &db.Pool(), own, "dev", "build"));
  EXPECT_EQ(custom.Cmd, "make");
  EXPECT_EQ(custom.Dir, root_.Path("app"));
  EXPECT_EQ(custom.Blocker(), "");
  // The action asked for was "build", yet the name has no suffix, as a repository's own command
  // ignores the action.
  EXPECT_EQ(custom.LogPath(""), "deploy-my-app.log");

  const int64_t web = db.InsertRepo({{"name", "web"}});
  const Target blank = Must(LoadWithAction(ctx_, &db.Pool(), web, "DEV", " Build "));
  // The system's own scripts are for the system's own checkout alone.
  EXPECT_EQ(blank.Cmd, "");
  // The checkout is missing too, as the next check shows, but the missing command is reported
  // first.
  EXPECT_THAT(RunDetached(root_.Path(), blank),
              test::FailsWith("This repository has no deploy command — set one in the repo form. Here, give "
                              "the repository a `deploy_cmd`."));
  db.Exec("UPDATE repos SET deploy_cmd = 'make' WHERE id = $1", web);
  EXPECT_THAT(RunDetached(root_.Path(), Must(Load(ctx_, &db.Pool(), web))),
              test::FailsWith(HasSubstr(root_.Path("worktrees/web") + " does not exist yet")));

  EXPECT_THAT(Load(ctx_, &db.Pool(), 999), test::FailsAs(db::kErrNoRows));
  // A null database fails even for a repository that exists, while id 0 never touches it.
  EXPECT_FALSE(Load(ctx_, nullptr, own));
  EXPECT_EQ(Must(Load(ctx_, nullptr, 0)).Dir, root_.Path());
}

TEST(ShellTest, PowerShellRestartsOnlyAfterABuildAndReportsAThrow) {
  const std::string call = R"(powershell -NoProfile -ExecutionPolicy Bypass -File .\scripts\)";
  // The unknown environment "staging" counts as prod and the unknown action "restart" as a deploy,
  // hence a build and then a restart.
  EXPECT_EQ(DefaultCommand(Shell::kPowerShell, "staging", "restart"),
            call + "build.ps1 -Prod; if ($LASTEXITCODE -eq 0) { " + call + "restart.ps1 -Prod }");
  EXPECT_EQ(DefaultCommand(Shell::kPowerShell, "dev", "MIGRATE"), call + "migrate.ps1");
  const std::string script = Wrap(Shell::kPowerShell, "x").back();
  EXPECT_THAT(script, HasSubstr("LASTEXITCODE = 1 } finally"));
  EXPECT_THAT(script, HasSubstr("\"`n__quorvantelisk_deploy_exit=$__rc\""));

  // The first word is found past blank lines and indentation, inside quotes that hold a space, in
  // any case, and without regard to later lines.
  for (const char* command : {"\n ./deploy.sh --prod", "\"my dir/x.sh\" a", "deploy.SH\nmore"}) {
    EXPECT_TRUE(StartsWithShellScript(command)) << command;
  }
  for (const char* command : {"bash x.sh", "", "x.shell"}) {
    EXPECT_FALSE(StartsWithShellScript(command)) << command;
  }
}

TEST_F(DeployTest, FollowsLinesUpToTheMarker) {
  // Offset 4 skips "old" and its line feed. The marker followed by "x" has no number and passes as
  // an ordinary line; the next one parses as -3 despite the blanks and the carriage return, and
  // "late" is never read out.
  const std::string log = root_.Write(
      "log", "old\na\r\n__quorvantelisk_deploy_exit=x\n __quorvantelisk_deploy_exit= -3 \r\nlate\n");
  EXPECT_EQ(FollowLog(ctx_, {.LogPath = log, .Offset = 4}).ExitCode, -3);
  EXPECT_THAT(lines_, ElementsAre("a", "__quorvantelisk_deploy_exit=x"));
}

TEST_F(DeployTest, CutsLongLinesSafelyAndGivesUpOnAProcessThatHasGone) {
  const test::ScopedSecrets secrets({{"t", "s3cr3t-value"}});
  // The limit is 65536 bytes. The 12-byte secret starts at 65530 and would be split there, so the
  // first cut moves back to 65530.
  const std::string first = Repeat("x", 65530);
  // 12 bytes and 21841 characters of 3 bytes make 65535, so the limit falls inside the next
  // character and the second cut comes just before it.
  const std::string second = "s3cr3t-value" + Repeat("€", 21841);
  const std::string log = root_.Write("log", first + second + Repeat("€", 100) + "\r");
  test::FakeClock clock;
  const std::jthread ticker([&] {
    // Three polls of 250 ms add up to the 750 ms of grace, after which Follow hands over the
    // unfinished line and gives up.
    for (int i = 0; i < 3; ++i) clock.AwaitAndAdvance(250ms);
  });
  EXPECT_EQ(FollowLog(Context::Background(clock), {.LogPath = log}).ExitCode, std::nullopt);
  EXPECT_THAT(lines_, ElementsAre(first, second, Repeat("€", 100)));
}

using DeployUnixTest = DeployTest;

// The starter is a program of its own, as the worker is, and it has exited by the time the command goes on.
TEST_F(DeployUnixTest, OutlivesItsStarterAndLeavesItsExitCode) {
  const test::ScopedSecrets secrets({{"t", "s3cr3t-value"}});
  const Target target{
      .Name = "app",
      .Cmd = "for i in $(seq 6000); do [ -e go ] && break; sleep 0.01; done; printf s3cr3t-value; exit 7",
      .Dir = root_.Path(),
      .DirExists = true};
  const CancelScope bounded = ctx_.WithTimeout(60s);
  const proc::Output starter =
      Must(proc::Run(bounded, {test::ProgramPath("deploy_starter"), root_.Path("logs"), target.Dir,
                               target.Cmd, "t=s3cr3t-value"}));
  ASSERT_EQ(starter.ExitCode, 0) << starter.Stderr;
  const std::optional<int64_t> pid = ParseInt(Trim(starter.Stdout));
  ASSERT_TRUE(pid) << starter.Stdout;
  EXPECT_TRUE(proc::Alive(*pid));
  root_.Write("go", "");

  const std::string log = target.LogPath(root_.Path("logs"));
  // The offset stays 0, so the heading with the command is read as well.
  EXPECT_EQ(FollowLog(bounded, {.PID = *pid, .LogPath = log}).ExitCode, 7);
  // The heading shows the command redacted, while the command's own output reaches the follower as
  // it was written.
  EXPECT_THAT(lines_.at(1), HasSubstr("printf [t]; exit 7 ==="));
  EXPECT_EQ(lines_.back(), "s3cr3t-value");
  EXPECT_EQ(Must(os::Permissions(log)), os::kPrivateFile);
}

TEST_F(DeployUnixTest, AFailedBuildDoesNotRestart) {
  root_.Write("scripts/restart.sh", "#!/bin/sh\necho $1 >restarted", 0755);
  // The failing build has to come first, because the file `restarted` stays once it is written.
  // Both runs share one log, so the second is told from the first by its offset alone.
  for (const int code : {3, 0}) {
    root_.Write("scripts/build.sh", fmt::format("#!/bin/sh\nexit {}", code), 0755);
    EXPECT_EQ(FollowLog(ctx_, Must(RunDetached(root_.Path("logs"), DefaultTargetFor("dev", "")))).ExitCode,
              code);
    EXPECT_EQ(root_.Exists("restarted"), code == 0);
  }
  EXPECT_EQ(root_.Read("restarted"), "--dev\n");
}

}  // namespace
}  // namespace qv::deploy
