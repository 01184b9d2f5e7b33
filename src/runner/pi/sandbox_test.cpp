#include "runner/pi/sandbox.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/env.h"
#include "os/fs.h"
#include "runner/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

TEST(ResolvePiSandboxTest, FollowsModeTaskAndSystem) {
  const struct {
    std::string Mode;
    std::string Kind;
    bool Unsandboxed;
    std::string Want;
  } cases[] = {
      {"off", "box", true, "off"},
      {"auto", "box", true, "off (admin task)"},
      {"auto", "box", false, "in box"},
      {"required", "box", true, "in box"},
      {"auto", "", false, "unavailable (none)"},
      {"required", "", true, "pi_sandbox_unavailable: none"},
  };
  for (const auto& c : cases) {
    const auto choice = ResolvePiSandbox(c.Mode, {.Kind = c.Kind, .Reason = "none"}, c.Unsandboxed);
    EXPECT_EQ(choice ? (choice->On ? "in " : "") + choice->Label : choice.error().Message(), c.Want);
  }
}

class PiSandboxUnixTest : public test::RunnerFixture {};

TEST_F(PiSandboxUnixTest, PolicyOpensTheTasksFoldersAndDeniesTheSecrets) {
  const test::TempDir& root = config_.Root();
  const test::TempDir home;
  const test::ScopedEnv env("HOME", home.Path());
  const std::string pi = agent_.Install("pi", home.Mkdir(".pi/agent/bin"));
  home.Mkdir(".pi/agent/install");
  config_.Set("PI_BIN", pi);
  config_.Set("DATABASE_URL", "postgresql+asyncpg://db:6543/app");
  root.Write(".env.example", "");

  const test::GitRepo extra = test::GitRepo::Create();
  const test::GitRepo mirror(root.Path("worktrees/.bare/own.git"));
  extra.Git({"clone", "--bare", ".", mirror.Path()});
  const std::string worktree = root.Path("worktrees/AB-1");
  mirror.Git({"worktree", "add", worktree});
  const std::vector<std::string> denied{home.Path(".ssh"),
                                        home.Write(".pi/agent/auth.json", "{}"),
                                        root.Path(".env"),
                                        root.Write(".env.old", ""),
                                        vault_.FilePath(),
                                        vault_.KeyPath(),
                                        root.Mkdir("worktrees/.bare/other.git")};
  const PiWorkspace workspace{.Dir = root.Mkdir("run")};
  const std::string attachments = root.Mkdir("logs/AB-1.attachments");

  sandbox::Policy policy;
  const PiSandbox box{.Probe = [] { return sandbox::Availability{.Kind = "box"}; },
                      .Wrapper =
                          [&](const sandbox::Kind& kind, const proc::Argv& cmd, std::string_view dir,
                              const sandbox::Policy& given) {
                            policy = given;
                            return Result<sandbox::Wrapped>(sandbox::Wrapped{
                                .Cmd = {kind, std::string(dir), cmd.front()}, .DeniedTcpPorts = {6543}});
                          }};
  const PiSandboxed wrapped = test::Must(box.Wrap(
      ctx_, &db_.Pool(), workspace, {"pi"},
      {.WorktreePath = worktree, .TaskKey = "AB-1", .AddDirs = {extra.Path(), root.Path("absent")}}));

  using ::testing::ElementsAre;
  EXPECT_THAT(wrapped.Cmd, ElementsAre("box", workspace.Dir, pi));
  EXPECT_THAT(wrapped.DeniedTcpPorts, ElementsAre(6543));
  EXPECT_THAT(policy.WriteDirs, ElementsAre(worktree, workspace.Dir, os::TempRoot(), attachments,
                                            extra.Path(), mirror.Path(), extra.Path(".git")));
  EXPECT_THAT(policy.DenyPaths, ::testing::IsSupersetOf(denied));
  for (const std::string& open :
       {pi, home.Path(".pi/agent/install"), root.Path(".env.example"), mirror.Path()}) {
    for (const std::string& closed : policy.DenyPaths) EXPECT_FALSE(path::IsWithin(closed, open)) << closed;
  }
  EXPECT_THAT(policy.DenyPorts, ElementsAre(6543, 3200));
  EXPECT_THAT(policy.AllowPorts, ElementsAre(8000));
}

}  // namespace
}  // namespace qv::runner
