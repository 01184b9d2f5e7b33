#include "runner/pi/sandbox.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/url.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "platform/sandbox/sandbox.h"
#include "runner/pi/sandbox_policy.h"
#include "runner/pi/session_folder.h"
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

// Whether the sandbox hides `path`: the innermost of the policy's paths that holds it is one to deny, as the
// wrapper mounts them.
bool Hidden(const sandbox::Policy& policy, std::string_view path) {
  std::string inner;
  bool denied = false;
  const auto consider = [&](const std::vector<std::string>& paths, bool deny) {
    for (const std::string& each : paths) {
      if ((path::Equal(each, path) || path::IsWithin(each, path)) && each.size() >= inner.size()) {
        inner = each;
        denied = deny;
      }
    }
  };
  consider(policy.WriteDirs, false);
  consider(policy.ReadDirs, false);
  consider(policy.DenyPaths, true);
  return denied;
}

// A bare mirror of `source` at `at`, with a task's worktree added at `worktree`, as the worker lays them out.
test::GitRepo MirrorWithWorktree(const test::GitRepo& source, const std::string& at,
                                 const std::string& worktree) {
  test::GitRepo mirror(at);
  source.Git({"clone", "--bare", ".", mirror.Path()});
  mirror.Git({"worktree", "add", worktree});
  return mirror;
}

constexpr std::string_view kSession = "5e55105e-0000-4000-8000-000000000001";
constexpr std::string_view kOtherSession = "07e55105-0000-4000-8000-000000000002";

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
  const std::string worktree = root.Path("worktrees/AB-1");
  const test::GitRepo mirror = MirrorWithWorktree(extra, root.Path("worktrees/.bare/own.git"), worktree);
  const std::vector<std::string> denied{home.Path(".ssh"),
                                        home.Write(".pi/agent/auth.json", "{}"),
                                        root.Path(".env"),
                                        root.Write(".env.old", ""),
                                        vault_.FilePath(),
                                        vault_.KeyPath(),
                                        root.Mkdir("worktrees/.bare/other.git")};
  const std::shared_ptr<const RunPort> own_port = test::Must(
      RunPort::Open(ctx_, {.TaskKey = "AB-1"}, std::make_shared<WorkerRoutes>(), logging::Logger()));
  const PiWorkspace workspace{.Dir = root.Mkdir("run"), .TempDir = root.Mkdir("run/tmp"), .Port = own_port};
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
  const PiSandboxed wrapped = test::Must(box.Wrap(ctx_, &db_.Pool(), workspace, {"pi"},
                                                  {.WorktreePath = worktree,
                                                   .NewSessionID = std::string(kSession),
                                                   .TaskKey = "AB-1",
                                                   .AddDirs = {extra.Path(), root.Path("absent")}}));

  using ::testing::ElementsAre;
  EXPECT_THAT(wrapped.Cmd, ElementsAre("box", workspace.Dir, pi));
  EXPECT_THAT(wrapped.DeniedTcpPorts, ElementsAre(6543));
  EXPECT_THAT(policy.WriteDirs,
              ElementsAre(worktree, workspace.Dir, vendors::PiSessionFolder(kSession), workspace.TempDir,
                          attachments, extra.Path(), mirror.Path("worktrees/AB-1"), extra.Path(".git")));
  // Off its task branch, it writes no objects: the mirror's store is every task's.
  EXPECT_THAT(policy.ReadDirs, ::testing::Contains(mirror.Path()));
  EXPECT_THAT(policy.ShownFolders, ::testing::IsEmpty());
  for (const std::string& closed : denied) EXPECT_TRUE(Hidden(policy, closed)) << closed;
  for (const std::string& open : {pi, home.Path(".pi/agent/install"), mirror.Path()}) {
    EXPECT_FALSE(Hidden(policy, open)) << open;
  }
  // Not a secret of its own, though the state root that holds it here is hidden.
  EXPECT_THAT(policy.DenyPaths, ::testing::Not(::testing::Contains(root.Path(".env.example"))));
  // The worker's own port is barred with the services'; the run reaches it through its own listener.
  EXPECT_THAT(policy.ServicePorts, ElementsAre(6543, 3200, 8000));
  EXPECT_THAT(policy.WorkerPorts, ElementsAre(own_port->Port()));
}

// The sockets of a server on the database's port, in a folder that the settings name: a folder of its own is
// hidden whole, one that the agent writes keeps all but the socket. A port given as a parameter counts.
TEST_F(PiSandboxUnixTest, PolicyHidesTheDatabasesSocketFolders) {
  const test::TempDir& root = config_.Root();
  const std::string own = root.Mkdir("sockets");
  const std::string shared = root.Mkdir("shared");
  const std::string worktree = root.Mkdir("shared/AB-1");
  const std::string other = root.Mkdir("other");
  const struct {
    std::string DatabaseURL;
    std::string PgHost;
    int Port;
    std::vector<std::string> Hidden;
  } cases[] = {
      {fmt::format("postgresql://app@/app?host={}", own), "", 5432, {own}},
      {fmt::format("postgresql://app@{}:6543/app", url::PathEscape(own)), "", 6543, {own}},
      {fmt::format("postgresql://app@/app?host=127.0.0.1,{}&port=6543", shared),
       "",
       6543,
       {path::Join(shared, ".s.PGSQL.6543")}},
      {"postgresql+asyncpg://app@db:6544/app", fmt::format("{}, {}", own, other), 6544, {own, other}},
      {"postgresql://app@127.0.0.1/app?port=6545", "localhost", 6545, {}},
  };
  for (const auto& c : cases) {
    config_.Set("DATABASE_URL", c.DatabaseURL);
    config_.Set("PGHOST", c.PgHost);
    const sandbox::Policy policy =
        PiSandboxPolicy(ctx_, {.Dir = root.Mkdir("run")}, {.WorktreePath = worktree}, {});
    EXPECT_THAT(policy.ServicePorts, ::testing::Contains(c.Port)) << c.DatabaseURL;
    for (const std::string& hidden : c.Hidden) {
      EXPECT_THAT(policy.DenyPaths, ::testing::Contains(hidden)) << c.DatabaseURL;
    }
    for (const std::string& open : {shared, worktree}) {
      EXPECT_THAT(policy.DenyPaths, ::testing::Not(::testing::Contains(open))) << c.DatabaseURL;
    }
  }
}

// Under the start script the state root, and with it a task's result folder, lies inside the system's own
// checkout, and the machine's temporary folder holds others' files: neither is the task's to write. What
// belongs to other tasks and repositories, the logs and the backups stay out of its sight.
TEST_F(PiSandboxUnixTest, PolicyKeepsThePiTaskToItsOwnRepositoryAndFolders) {
  const test::TempDir& root = config_.Root();
  const test::GitRepo checkout = test::GitRepo::Create();
  config_.Set("SKILL_WORK_DIR", checkout.Path("state/docs/skill-work"));
  config_.Set("BACKUP_DIR", root.Path("backups"));
  const std::string results = checkout.Path("state/docs/skill-work/AB-1");
  test::Must(os::MkdirAll(results));
  checkout.Write("state/docs/skill-work/AB-2/notes.md", "");

  const test::GitRepo source = test::GitRepo::Create();
  const std::string worktree = root.Path("worktrees/AB-1");
  const test::GitRepo mirror = MirrorWithWorktree(source, root.Path("worktrees/.bare/own.git"), worktree);
  const std::string referenced = root.Mkdir("worktrees/shared-lib");
  const std::string attachments = root.Mkdir("logs/AB-1.attachments");
  const test::GitRepo local = test::GitRepo::Create();
  const test::GitRepo granted = test::GitRepo::Create();
  db_.InsertRepo({{"name", "local"}, {"provider", "local"}, {"gitea_url", local.Path()}});
  db_.InsertRepo({{"name", "granted"}, {"provider", "local"}, {"gitea_url", granted.Path()}});

  for (int i = 0; i < 5000; ++i) root.Write(fmt::format("logs/T-{}.log", i), "");
  const std::vector<std::string> others{root.Mkdir("worktrees/AB-2"),
                                        root.Write("logs/AB-2.log", "the other task's log"),
                                        root.Write("logs/worker.log", ""),
                                        root.Write("backups/qv-backup.tar.gz", ".env"),
                                        root.Write("postgres/url", "postgres://qv:password@127.0.0.1/"),
                                        checkout.Path("state/docs/skill-work/AB-2"),
                                        local.Path()};
  // The sessions of other tasks, which the run's own folder of its session lies beside.
  const std::string own_session = test::Must(PreparePiSessionFolder(kSession));
  const std::string other_session = test::Must(PreparePiSessionFolder(kOtherSession));
  const std::string earlier_session =
      root.Write(fmt::format("logs/pi/sessions/t_{}.jsonl", crypto::NewUuid()), "the other task's prompt");
  const PiWorkspace workspace{.Dir = root.Mkdir("logs/pi/agent/run"),
                              .TempDir = root.Mkdir("logs/pi/agent/run/tmp")};
  const AgentInvocation invocation{.WorktreePath = worktree,
                                   .SessionID = std::string(kSession),
                                   .TaskKey = "AB-1",
                                   .AddDirs = {granted.Path(), results},
                                   .ReadDirs = {referenced}};
  const sandbox::Policy policy =
      PiSandboxPolicy(ctx_, workspace, invocation, test::Must(LocalRepositories(ctx_, &db_.Pool())));

  for (const std::string& dir : policy.WriteDirs) {
    EXPECT_FALSE(path::IsWithin(checkout.Path(".git"), dir) || path::Equal(checkout.Path(".git"), dir))
        << dir;
    EXPECT_FALSE(path::Equal(dir, os::TempRoot())) << dir;
  }
  EXPECT_THAT(policy.WriteDirs,
              ::testing::IsSupersetOf({worktree, workspace.TempDir, own_session, results,
                                       mirror.Path("worktrees/AB-1"), granted.Path(), granted.Path(".git")}));
  for (const std::string& other : {other_session, earlier_session, vendors::PiSessionDir()}) {
    EXPECT_THAT(policy.WriteDirs, ::testing::Not(::testing::Contains(other)));
    if (other != vendors::PiSessionDir()) {
      EXPECT_TRUE(Hidden(policy, other)) << other;
    }
  }
  for (const std::string& other : others) EXPECT_TRUE(Hidden(policy, other)) << other;
  // A folder is hidden whole, however much it holds: bubblewrap takes at most 9000 arguments.
  EXPECT_LT(policy.DenyPaths.size(), 40u);
  for (const std::string& open : {worktree, mirror.Path(), workspace.Dir, results, attachments, referenced,
                                  granted.Path(), own_session}) {
    EXPECT_FALSE(Hidden(policy, open)) << open;
  }

  // A task without a repository works in its result folder; a local repository's root may lie inside its
  // checkout, whose git folder is then the task's own.
  const test::GitRepo mono = test::GitRepo::Create({{"app/main.c", ""}});
  db_.InsertRepo({{"name", "app"}, {"provider", "local"}, {"gitea_url", mono.Path("app")}});
  const std::vector<std::string> repositories = test::Must(LocalRepositories(ctx_, &db_.Pool()));
  const sandbox::Policy in_results =
      PiSandboxPolicy(ctx_, workspace, {.WorktreePath = results, .TaskKey = "AB-1"}, repositories);
  EXPECT_THAT(in_results.WriteDirs, ::testing::Not(::testing::Contains(checkout.Path(".git"))));
  const sandbox::Policy in_app =
      PiSandboxPolicy(ctx_, workspace, {.WorktreePath = mono.Path("app")}, repositories);
  EXPECT_THAT(in_app.WriteDirs, ::testing::Contains(mono.Path(".git")));
}

// In a task's worktree the agent commits on its branch, but what the other tasks of the repository use in
// the mirror stays as it was: the configuration that names the remote, the shared branches, the other tasks'
// branches and the other worktrees' records. The run writes its branch in a folder of its own, and the
// mirror's branch moves to the run's commit once the run has ended. Run in the real sandbox.
TEST_F(PiSandboxUnixTest, TheAgentCommitsOnItsBranchButCannotChangeTheSharedMirror) {
  const test::TempDir& root = config_.Root();
  const std::string worktree = root.Path("worktrees/AB-1");
  const test::GitRepo mirror =
      MirrorWithWorktree(test::GitRepo::Create(), root.Path("worktrees/.bare/own.git"), root.Path("x"));
  mirror.Git({"worktree", "add", "-b", "agent/ab-1", worktree, "main"});
  mirror.Git({"worktree", "add", "-b", "agent/ab-2", root.Path("worktrees/AB-2"), "main"});
  const std::string url = mirror.Git({"config", "remote.origin.url"});
  const std::string main = mirror.Git({"rev-parse", "refs/heads/main"});
  const std::string objects = mirror.Git({"count-objects", "-v"});
  const PiWorkspace workspace{.Dir = root.Mkdir("logs/pi/agent/run"),
                              .TempDir = root.Mkdir("logs/pi/agent/run/tmp")};
  const PiSandboxReach reach = PiSandboxReachOf(ctx_, workspace, {.WorktreePath = worktree}, {});
  ASSERT_EQ(reach.Branches.size(), 1u);
  const sandbox::Wrapped wrapped =
      test::Must(sandbox::Wrap(std::string(sandbox::kBwrapLandlock), {"sh", "-c", R"sh(
      try() { label=$1; shift; if out=$("$@" 2>&1); then echo "$label: ok"; else echo "$label: no $out"; fi; }
      common=$(git rev-parse --path-format=absolute --git-common-dir)
      echo change > change.txt
      try commit sh -c 'git add change.txt && git -c user.name=a -c user.email=a@b commit -qm change'
      try config git config -f "$common/config" remote.origin.url /elsewhere.git
      try main git update-ref refs/heads/main HEAD
      try branch git branch other HEAD
      try record sh -c "echo $(git rev-parse HEAD) > '$common/worktrees/AB-2/HEAD'"
      id=$(git rev-parse "main:$(git ls-tree --name-only main | head -n 1)")
      object="$common/objects/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-)"
      try forge sh -c "mkdir -p '$(dirname "$object")' && rm -f '$object' && echo forged > '$object'"
      git update-ref refs/heads/agent/ab-2 HEAD
      echo "others: $(ls "$common/refs/heads/agent" | tr '\n' ' ')"
    )sh"},
                               workspace.Dir, reach.Policy));
  const proc::Output output = test::Must(proc::Run(
      ctx_, wrapped.Cmd,
      {.WorkDir = worktree,
       .Env =
           proc::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", workspace.TempDir}, {"GIT_CONFIG_NOSYSTEM", "1"}}}));
  ASSERT_EQ(output.ExitCode, 0) << output.Stdout << output.Stderr;
  EXPECT_THAT(output.Stdout, ::testing::HasSubstr("commit: ok"));
  for (const char* refused : {"config", "main", "branch", "record"}) {
    EXPECT_THAT(output.Stdout, ::testing::HasSubstr(fmt::format("{}: no", refused))) << output.Stdout;
  }
  EXPECT_THAT(output.Stdout, ::testing::HasSubstr("others: ab-1 ab-2 \n")) << "the run's own folder";
  EXPECT_EQ(mirror.Git({"log", "-1", "--format=%s", "agent/ab-1"}), "initial") << "until the run has ended";
  // The run wrote its objects, the forged one among them, in a store of its own.
  EXPECT_THAT(output.Stdout, ::testing::HasSubstr("forge: ok"));
  EXPECT_EQ(mirror.Git({"count-objects", "-v"}), objects);

  ASSERT_OK(gitops::TakeBackBranch(ctx_, reach.Branches.front()));
  EXPECT_EQ(mirror.Git({"log", "-1", "--format=%s", "agent/ab-1"}), "change");
  EXPECT_EQ(mirror.Git({"show", "agent/ab-1:change.txt"}), "change");
  mirror.Git({"fsck", "--strict", "--no-dangling"});
  EXPECT_FALSE(os::Exists(reach.Branches.front().Store));
  EXPECT_EQ(mirror.Git({"rev-parse", "agent/ab-2"}), main);
  EXPECT_EQ(mirror.Git({"config", "remote.origin.url"}), url);
  EXPECT_EQ(mirror.Git({"rev-parse", "refs/heads/main"}), main);
  EXPECT_EQ(test::GitRepo(root.Path("worktrees/AB-2")).Git({"rev-parse", "HEAD"}), main);
}

// Whatever the agent wrote in its worktree or its repository's git folder on an earlier run names no other
// repository's git folder as the task's: such a folder is not opened for writing.
TEST_F(PiSandboxUnixTest, ARedirectedGitFolderOpensNoOtherRepository) {
  const test::TempDir& root = config_.Root();
  const test::GitRepo other = test::GitRepo::Create();
  db_.InsertRepo({{"name", "other"}, {"provider", "local"}, {"gitea_url", other.Path()}});
  const std::string others_git = os::ResolveExisting(other.Path(".git"));
  const auto opens_other = [&](const sandbox::Policy& policy) {
    return std::ranges::any_of(policy.WriteDirs, [&](const std::string& dir) {
      const std::string real = os::ResolveExisting(dir);
      return path::Equal(real, others_git) || path::IsWithin(others_git, real) ||
             path::IsWithin(real, others_git);
    });
  };

  const struct {
    std::string Name;
    std::function<std::string(const std::string& at)> Plant;  // Gives the task's worktree.
  } cases[] = {
      {"a linked worktree whose .git names another git folder",
       [&](const std::string& at) {
         const std::string worktree = path::Join(at, "worktree");
         MirrorWithWorktree(test::GitRepo::Create(), path::Join(at, "mirror.git"), worktree);
         test::Must(os::WriteFile(path::Join(worktree, ".git"), "gitdir: " + other.Path(".git") + "\n"));
         return worktree;
       }},
      {"a linked worktree whose record in the mirror names another common folder",
       [&](const std::string& at) {
         const std::string worktree = path::Join(at, "worktree");
         const test::GitRepo mirror =
             MirrorWithWorktree(test::GitRepo::Create(), path::Join(at, "mirror.git"), worktree);
         test::Must(os::WriteFile(mirror.Path("worktrees/worktree/commondir"), other.Path(".git") + "\n"));
         return worktree;
       }},
      {"a checkout whose .git leads to another git folder",
       [&](const std::string& at) {
         const test::GitRepo own = test::GitRepo::Init(path::Join(at, "own"));
         test::Must(os::RemoveAll(own.Path(".git")));
         test::Must(os::Symlink(other.Path(".git"), own.Path(".git")));
         return own.Path();
       }},
      {"a checkout whose git folder names another common folder",
       [&](const std::string& at) {
         const test::GitRepo own = test::GitRepo::Init(path::Join(at, "own"));
         test::Must(os::WriteFile(own.Path(".git/commondir"), other.Path(".git") + "\n"));
         return own.Path();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string worktree = c.Plant(root.Mkdir(fmt::format("case-{}", &c - cases)));
    db_.InsertRepo(
        {{"name", fmt::format("own-{}", &c - cases)}, {"provider", "local"}, {"gitea_url", worktree}});
    const std::vector<std::string> repositories = test::Must(LocalRepositories(ctx_, &db_.Pool()));
    const sandbox::Policy policy =
        PiSandboxPolicy(ctx_, {.Dir = root.Mkdir(fmt::format("run-{}", &c - cases))},
                        {.WorktreePath = worktree, .AddDirs = {worktree}}, repositories);
    EXPECT_FALSE(opens_other(policy)) << ::testing::PrintToString(policy.WriteDirs);
    EXPECT_TRUE(Hidden(policy, other.Path(".git")));
  }
}

}  // namespace
}  // namespace qv::runner
