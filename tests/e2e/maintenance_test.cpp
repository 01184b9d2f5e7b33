#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "e2e/mcp_drive.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process_identity.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/envfile/envfile.h"
#include "platform/filelock/filelock.h"
#include "platform/httpapi/server.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "support/api_client.h"
#include "support/daemon.h"
#include "support/desktop_shell.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/script.h"
#include "support/scripted_agent.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "e2e-maintenance-token";
// The backup card is refused without one.
constexpr std::string_view kCardPassphrase = "e2e-maintenance-passphrase";

std::string Outputs(const std::vector<json::Value>& events) {
  std::string text;
  for (const json::Value& event : events) {
    if (event["type"].String() == "action_output") text += event["text"].String();
  }
  return text;
}

void RunTool(const std::vector<std::string>& argv) {
  const proc::Output output = Must(proc::Run(Context::Background(), proc::Argv(argv)));
  if (output.ExitCode != 0) {
    throw std::runtime_error(
        fmt::format("{} exited {}: {}", Join(argv, " "), output.ExitCode, output.Stderr));
  }
}

// The first code block of the README that holds `marker`, as it stands there.
std::string ReadmeBlock(std::string_view marker) {
  const std::string readme = Must(os::ReadFile(SourcePath("README.md")));
  for (size_t fence = readme.find("\n```"); fence != std::string::npos;) {
    const size_t body = readme.find('\n', fence + 1) + 1;
    const size_t end = readme.find("\n```", body);
    if (end == std::string::npos) break;
    std::string block = readme.substr(body, end + 1 - body);
    if (block.contains(marker)) return block;
    fence = readme.find("\n```", end + 4);
  }
  throw std::runtime_error(fmt::format("the README has no code block with {}", marker));
}

// Leaves out the lines that begin with `start`, which a person would end by hand.
std::string Without(const std::string& block, std::string_view start) {
  std::string kept;
  for (std::string_view line : Split(block, "\n")) {
    if (!line.starts_with(start)) kept += std::string(line) + "\n";
  }
  return kept;
}

// A checkout as scripts/start runs it, with this build's programs as its release programs. Building them
// again would take a quarter of an hour, so its scripts/setup and the cmake on its PATH only note their
// calls; everything else is real: the private cluster, the worker, the stand-in and the scripts.
class MaintenanceScriptsUnixTest : public ::testing::Test {
 protected:
  MaintenanceScriptsUnixTest() {
    RunTool({SystemTool("cp"), "-R", SourcePath("scripts"), checkout_.Path("scripts")});
    checkout_.Write("CMakePresets.json", "{}");
    // It reports the PostgreSQL that it found, as the real one does, whatever the caller's environment holds.
    checkout_.Write(
        "scripts/setup",
        fmt::format("#!/usr/bin/env bash\necho \"setup $*\" >>\"$QV_TOOL_LOG\"\necho PG_BIN_DIR={}\n",
                    os::Getenv("PG_BIN_DIR")),
        0755);
    tools_.Write("cmake", "#!/bin/sh\necho \"cmake $*\" >>\"$QV_TOOL_LOG\"\n", 0755);
    checkout_.Mkdir("build/release/bin");
    for (const std::string_view program :
         {"quorvantelisk-worker", "quorvantelisk-admin", "quorvantelisk-mcp"}) {
      Must(os::Symlink(ProgramPath(program), checkout_.Path("build/release/bin/" + std::string(program))));
    }
    for (const std::string_view folder : {"apps", "share", "docs"}) {
      Must(os::Symlink(SourcePath(folder), checkout_.Path(folder)));
    }
    checkout_.Write("state/.env",
                    fmt::format("WORKER_PORT={}\nWEB_PORT={}\nINTERNAL_API_TOKEN={}\n"
                                "AGENT_CLI_AUTO_INSTALL=false\nTELEGRAM_API_BASE=http://127.0.0.1:9\n"
                                "UPDATE_MANIFEST_URL=http://127.0.0.1:9\nBACKUP_PASSPHRASE={}\n",
                                worker_port_, web_port_, kToken, kCardPassphrase),
                    os::kPrivateFile);
  }

  ~MaintenanceScriptsUnixTest() override {
    StopSystem();
    // Under root the cluster lies outside the checkout, where scripts/start put it.
    const std::string cluster = checkout_.Path("state/postgres");
    if (const Result<std::string> real = os::RealPath(cluster); real && *real != cluster) {
      RunTool({SystemTool("rm"), "-rf", *real});
    }
  }

  proc::Env Environment() const {
    proc::Env env = proc::Env::Current();
    env.Set("PATH", tools_.Path() + ":" + agent_.Dir() + ":" + env.Get("PATH"));
    env.Set("HOME", home_.Path());
    // A cache that holds nothing, so that the scripts reach PostgreSQL only through what the setup reported
    // and the settings kept, as they must when the worker hands them an environment without the settings.
    env.Set("QUORVANTELISK_CACHE_DIR", cache_.Path());
    env.Set("QV_TOOL_LOG", tools_.Path("calls.log"));
    env.Unset("QUORVANTELISK_ROOT");
    env.Unset("QUORVANTELISK_ENV_FILE");
    return env;
  }

  void StartSystem() {
    start_ =
        std::make_unique<Daemon>(os::Command{.Argv = {SystemTool("bash"), checkout_.Path("scripts/start")},
                                             .WorkDir = checkout_.Path(),
                                             .Env = Must(Environment().Entries())});
    ASSERT_TRUE(Eventually([&] { return !start_->Running() || Ready(); }, 180s) && start_->Running())
        << start_->Output();
  }

  // The scripts/start that now runs the system, which after a restart is no child of this test.
  void StopSystem() {
    const std::optional<int64_t> pid = StartPid();
    if (!pid || !Alive(*pid)) return;
    RunTool({SystemTool("kill"), "-TERM", std::to_string(*pid)});
    RunTool({SystemTool("flock"), "--wait", "120", checkout_.Path("state/start.lock"), "true"});
  }

  std::optional<int64_t> StartPid() const {
    if (!checkout_.Exists("state/start.pid")) return std::nullopt;
    return ParseInt(Trim(checkout_.Read("state/start.pid"))).value_or(0);
  }

  // A process that ended but that nobody has reaped yet counts as gone.
  static bool Alive(int64_t pid) {
    const Result<std::string> stat = os::ReadFile(fmt::format("/proc/{}/stat", pid));
    return stat && !Cut(*stat, ") ").After.starts_with('Z');
  }

  ApiClient Api() const {
    return ApiClient(fmt::format("http://127.0.0.1:{}", worker_port_), std::string(kToken));
  }

  bool Ready() const {
    const auto answer = httpx::Client(15s).Do(
        Context::Background(), httpx::Get(fmt::format("http://127.0.0.1:{}/ready", worker_port_)));
    return answer && answer->Status == 200;
  }

  // Proposes the key as the Ask agent's tool does, and approves the card.
  std::string Approve(std::string_view key) const {
    const ApiResponse proposed =
        Api().Post("/internal/assistant/actions",
                   json::Encode(json::Object{{"session_id", "maintenance"},
                                             {"kind", "run_script"},
                                             {"summary", "Run " + std::string(key)},
                                             {"params", json::Object{{"script", std::string(key)}}}}));
    if (proposed.Status != 200) throw std::runtime_error("the proposal was refused: " + proposed.Refusal());
    const std::string decide =
        "/internal/assistant/actions/" + proposed.JSON()["action_id"].String() + "/decide";
    return Outputs(Api().Post(decide, R"({"follow_up": false})").Events());
  }

  // A detached script takes the system down and starts it again: this waits until it has said so for the
  // `times`th time in its log, and for the scripts/start that it began.
  void AwaitRestarted(int64_t before, std::string_view said, size_t times) const {
    const auto count = [&] {
      if (!checkout_.Exists("state/logs/deploy.log")) return size_t{0};
      const std::string log = checkout_.Read("state/logs/deploy.log");
      size_t found = 0;
      for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++found;
      return found;
    };
    ASSERT_TRUE(Eventually([&] { return count() >= times; }, 180s))
        << checkout_.Read("state/logs/deploy.log");
    const std::optional<int64_t> now = StartPid();
    ASSERT_TRUE(now && *now != before && Alive(*now)) << checkout_.Read("state/logs/deploy.log");
    EXPECT_TRUE(Ready());
  }

  // The README's first task, its Ask Agent calls and its ACP peer, run as written in a second terminal of the
  // checkout under sh, and quorvantelisk-mcp as it is set up there. A person watches the task's log until
  // it says "finished"; the test waits for the task's end in its place.
  void ExpectTheReadmesRecipesWork(proc::Env env) {
    agent_.Always(Script().Write("hello.sh", "echo Hello\n").ClaudeSucceeds());
    env.Set("PATH", os::Getenv("PG_BIN_DIR") + ":" + env.Get("PATH"));
    // A person may paste the first task twice: the second finds the repository and the task, and runs it
    // again.
    const std::string first_task =
        Without(ReadmeBlock("setting() {"), "tail -F") +
        "i=0\nuntil curl -sS \"$worker/internal/tasks/HELLO-1\" | jq -e '.status | IN(\"test\", \"failed\", "
        "\"blocked\")' >/dev/null || [ $i -ge 120 ]; do sleep 1; i=$((i + 1)); done\n" +
        ReadmeBlock("jq '{status, error}'");
    const std::string script = first_task + first_task + ReadmeBlock("assistant/chat/stream") +
                               Without(ReadmeBlock("peer_token="), "build/release/bin/quorvantelisk-acp");
    const proc::Output run = Must(proc::Run(Context::Background(), {SystemTool("sh"), "-c", script},
                                            {.WorkDir = checkout_.Path(), .Env = env}));
    const std::string said = run.Stdout + run.Stderr;
    EXPECT_THAT(said, Not(HasSubstr("X-Internal-Token"))) << said;
    EXPECT_THAT(said, Not(HasSubstr("no such route"))) << said;
    EXPECT_EQ(Split(run.Stdout, "\"status\": \"test\"").size(), 3U) << "both runs pass: " << said;
    EXPECT_THAT(said, Not(HasSubstr("Cannot index"))) << said;
    EXPECT_EQ(Must(DB().QueryOne<int64_t>(Context::Background(),
                                          "SELECT count(*) FROM task_runs r JOIN tasks t ON t.id = r.task_id "
                                          "JOIN repos p ON p.id = t.repo_id WHERE t.task_key = 'HELLO-1' "
                                          "AND p.name = 'hello'")),
              2)
        << said;
    EXPECT_THAT(run.Stdout, HasSubstr("+echo Hello")) << said;
    EXPECT_THAT(run.Stdout, HasSubstr("data: {")) << "the Ask Agent's answer streams: " << said;
    EXPECT_THAT(run.Stdout, HasSubstr("INSERT 0 1")) << said;
    EXPECT_EQ(Must(DB().QueryOne<int64_t>(Context::Background(),
                                          "SELECT count(*) FROM a2a_peers WHERE slug = 'editor'")),
              1);

    json::Value server = Must(json::Parse(ReplaceAll(ReadmeBlock("\"mcpServers\""), "/path/to/checkout",
                                                     checkout_.Path())))["mcpServers"]["quorvantelisk"];
    json::Object mcp_env{{"PATH", env.Get("PATH")}, {"HOME", home_.Path()}};
    mcp_env.Merge(server["env"].Members());
    const json::Value seen = DriveMcp(
        {{"transport", "stdio"},
         {"command", server["command"].String()},
         {"cwd", home_.Path()},
         {"env", std::move(mcp_env)},
         {"calls", json::Array{json::Object{{"name", "repo_list"}},
                               json::Object{{"name", "idea_create"},
                                            {"arguments", json::Object{{"title", "From the editor"}}}}}}});
    for (const json::Value& result : Results(seen)) EXPECT_FALSE(result.Has("error")) << json::Encode(result);
    EXPECT_EQ(Must(DB().QueryOne<int64_t>(Context::Background(),
                                          "SELECT count(*) FROM ideas WHERE title = 'From the editor'")),
              1);
  }

  std::string ToolCalls() const { return tools_.Exists("calls.log") ? tools_.Read("calls.log") : ""; }

  // The database that .env names, unless the test names it.
  db::Pool& DB(std::string url = {}) {
    if (!pool_) {
      if (url.empty()) url = Must(envfile::Parse(checkout_.Path("state/.env"))).at("DATABASE_URL");
      config::Settings settings;
      settings.DatabaseURL = url;
      pool_ = Must(db::NewPool(settings));
    }
    return *pool_;
  }

  int64_t Ledgered(std::string_view file) {
    return Must(DB().QueryOne<int64_t>(Context::Background(),
                                       "SELECT count(*) FROM schema_migrations WHERE filename = $1", file));
  }

  void Forget(std::string_view file) {
    Must(DB().Exec(Context::Background(), "DELETE FROM schema_migrations WHERE filename = $1", file));
  }

  TempDir checkout_;
  TempDir tools_;
  ScriptedAgent agent_;
  TempDir home_;
  TempDir cache_;
  int worker_port_ = FreePort();
  int web_port_ = FreePort();
  std::unique_ptr<Daemon> start_;
  std::unique_ptr<db::Pool> pool_;
};

constexpr std::string_view kLastMigration = "010_model_evals.sql";

TEST_F(MaintenanceScriptsUnixTest, EachAllowedKeyDoesWhatItsScriptSaysToTheRunningSystem) {
  ASSERT_NO_FATAL_FAILURE(StartSystem());

  for (const std::string_view key : {"build:dev", "build:prod"}) {
    os::Remove(tools_.Path("calls.log")).Ignore();
    const std::string output = Approve(key);
    EXPECT_THAT(output, HasSubstr("✓ build.sh completed (exit 0)")) << output;
    EXPECT_THAT(ToolCalls(),
                HasSubstr(fmt::format("cmake --build {} --parallel", checkout_.Path("build/release"))));
    EXPECT_THAT(ToolCalls(), HasSubstr("--target programs"));
    EXPECT_THAT(ToolCalls(), HasSubstr("setup")) << "the stand-in's packages come from scripts/setup";
    EXPECT_TRUE(Ready()) << "a build leaves the system running";
  }

  Forget(kLastMigration);
  std::string output = Approve("migrate");
  EXPECT_THAT(output, HasSubstr("✓ migrate.sh completed (exit 0)")) << output;
  EXPECT_THAT(output, HasSubstr("migrations up to date"));
  EXPECT_EQ(Ledgered(kLastMigration), 1);

  output = Approve("backup");
  EXPECT_THAT(output, HasSubstr("✓ quorvantelisk-backup.sh completed (exit 0)")) << output;
  EXPECT_THAT(output, Not(HasSubstr("secret layer loaded"))) << "the card shows the vault's own news";
  EXPECT_THAT(output, HasSubstr("Keep the passphrase")) << "the script reads it from the settings itself";
  std::vector<std::string> archives;
  for (const os::DirEntry& entry : Must(os::ReadDir(checkout_.Path("state/backups")))) {
    if (entry.Name.ends_with(".zip")) archives.push_back(entry.Name);
  }
  ASSERT_EQ(archives.size(), 1u) << output;
  EXPECT_THAT(output, HasSubstr(archives[0]));

  const std::string postmaster = checkout_.Path("state/postgres/data/postmaster.pid");
  const std::string server_before = std::string(Split(Must(os::ReadFile(postmaster)), "\n").front());
  output = Approve("dbrestart");
  EXPECT_THAT(output, HasSubstr("✓ dbrestart.sh completed (exit 0)")) << output;
  EXPECT_THAT(output, HasSubstr("the database answers"));
  EXPECT_NE(std::string(Split(Must(os::ReadFile(postmaster)), "\n").front()), server_before);
  EXPECT_EQ(Must(DB().QueryOne<int64_t>(Context::Background(), "SELECT 1")), 1);
  EXPECT_TRUE(Eventually([&] { return Ready(); }));

  size_t restarts = 0;
  for (const std::string_view key : {"restart", "restart:dev", "restart:prod"}) {
    const int64_t before = StartPid().value_or(0);
    output = Approve(key);
    EXPECT_THAT(output, HasSubstr("restart.sh started detached (pid ")) << output;
    EXPECT_THAT(output, HasSubstr(checkout_.Path("state/logs/deploy.log")));
    ASSERT_NO_FATAL_FAILURE(AwaitRestarted(before, "the system runs again", ++restarts)) << key;
    EXPECT_FALSE(Alive(before)) << key;
  }
  // Restarted without a terminal, its welcome does not offer a Ctrl-C that nothing could press.
  const std::string started = checkout_.Read("state/logs/start.log");
  EXPECT_THAT(started, HasSubstr("Quorvantelisk is running. It runs without a terminal: kill $(cat "));
  EXPECT_THAT(started, HasSubstr("/start.pid) stops it."));
  EXPECT_THAT(started, Not(HasSubstr("Ctrl-C stops it")));
  // The detached scripts' log is the state folder's, not an untracked file of the checkout.
  EXPECT_FALSE(checkout_.Exists("logs"));

  // The first deploy finds a migration missing and applies it; the second finds none.
  Forget(kLastMigration);
  os::Remove(tools_.Path("calls.log")).Ignore();
  int64_t before = StartPid().value_or(0);
  output = Approve("deploy:dev");
  EXPECT_THAT(output, HasSubstr("watch-and-deploy.sh started detached (pid ")) << output;
  ASSERT_NO_FATAL_FAILURE(AwaitRestarted(before, "deployed ", 1));
  EXPECT_THAT(ToolCalls(), HasSubstr("--target programs")) << "a deploy builds first";
  EXPECT_EQ(Ledgered(kLastMigration), 1);
  EXPECT_THAT(checkout_.Read("state/logs/deploy.log"),
              HasSubstr("applying the migrations that the database lacks"));

  before = StartPid().value_or(0);
  output = Approve("deploy:prod");
  EXPECT_THAT(output, HasSubstr("watch-and-deploy.sh started detached (pid ")) << output;
  ASSERT_NO_FATAL_FAILURE(AwaitRestarted(before, "deployed ", 2));
  EXPECT_THAT(checkout_.Read("state/logs/deploy.log"), HasSubstr("no migration is pending"));
  EXPECT_THAT(checkout_.Read("state/logs/deploy.log"), Not(HasSubstr("error:")));
}

// The advice of the setup check, `vault secure`, moves the database and the token into the secrets store and
// leaves their lines in .env empty. The next start reads them there, as the worker and the stand-in do, and
// neither exchanges them for new ones nor refuses to start.
TEST_F(MaintenanceScriptsUnixTest, AfterTheVaultSecuresTheSettingsTheNextStartRunsOnTheSameOnes) {
  ASSERT_NO_FATAL_FAILURE(StartSystem());
  const std::string database = Must(envfile::Parse(checkout_.Path("state/.env"))).at("DATABASE_URL");

  proc::Env env = Environment();
  env.Set("QUORVANTELISK_ROOT", checkout_.Path("state"));
  const proc::Output secured =
      Must(proc::Run(Context::Background(), {ProgramPath("quorvantelisk-admin"), "vault", "secure"},
                     {.WorkDir = checkout_.Path("state"), .Env = env}));
  ASSERT_EQ(secured.ExitCode, 0) << secured.Stderr;
  ASSERT_THAT(secured.Stdout, HasSubstr("cleared 2 value(s) from ")) << secured.Stdout;

  StopSystem();
  ASSERT_NO_FATAL_FAILURE(StartSystem());
  ASSERT_TRUE(Eventually([&] { return start_->Output().contains("Quorvantelisk is running"); }, 60s))
      << start_->Output();
  const config::Values left = Must(envfile::Parse(checkout_.Path("state/.env")));
  EXPECT_EQ(left.at("DATABASE_URL"), "");
  EXPECT_EQ(left.at("INTERNAL_API_TOKEN"), "");
  EXPECT_EQ(Api().Get("/internal/status").Status, 200) << start_->Output();
  const ApiClient web(fmt::format("http://127.0.0.1:{}", web_port_), std::string(kToken));
  EXPECT_EQ(web.Get("/api/queue").Status, 200) << "the stand-in has another token";
  EXPECT_EQ(web.Post("/api/ideas", R"({"title": "Kept"})").Status, 200) << "the stand-in has no database";
  EXPECT_EQ(Must(DB(database).QueryOne<int64_t>(Context::Background(),
                                                "SELECT count(*) FROM ideas WHERE title = 'Kept'")),
            1);

  // The welcome's line for another terminal gives the token from the store.
  const std::string output = start_->Output();
  const size_t line = output.find("  token=");
  ASSERT_NE(line, std::string::npos) << output;
  const std::string assignment(Trim(output.substr(line, output.find('\n', line) - line)));
  const proc::Output token =
      Must(proc::Run(Context::Background(),
                     {SystemTool("bash"), "-c", assignment + " && printf %s \"$token\""}, {.Env = env}));
  EXPECT_EQ(token.Stdout, kToken) << assignment;

  ExpectTheReadmesRecipesWork(env);
}

// A system that an older scripts/start runs leaves no start.pid: the scripts stop at that, and do not go on
// as if none ran.
TEST_F(MaintenanceScriptsUnixTest, ASystemThatStartPidDoesNotNameIsNotTakenForNone) {
  os::File lock = Must(os::File::Open(checkout_.Path("state/start.lock"), os::Access::kWrite,
                                      os::Creation::kOpenOrCreate, 0600));
  Must(filelock::ExclusiveContext(Context::Background(), lock));
  for (const std::vector<std::string>& call :
       std::vector<std::vector<std::string>>{{"restart.sh", "--dev"},
                                             {"watch-and-deploy.sh", "--once", "--now", "--force"},
                                             {"dbrestart.sh"}}) {
    const std::string& script = call.front();
    proc::Argv argv{SystemTool("bash"), checkout_.Path("scripts/" + script)};
    argv.insert(argv.end(), call.begin() + 1, call.end());
    const proc::Output ran =
        Must(proc::Run(Context::Background(), argv, {.WorkDir = checkout_.Path(), .Env = Environment()}));
    EXPECT_EQ(ran.ExitCode, 1) << script << ran.Stderr;
    EXPECT_THAT(ran.Stderr, HasSubstr("error: a system runs from " + checkout_.Path("state") + ", but " +
                                      checkout_.Path("state/start.pid") + " does not name it"))
        << script;
    EXPECT_THAT(ran.Stderr, Not(HasSubstr("no system runs"))) << script;
    EXPECT_THAT(ran.Stderr, Not(HasSubstr("starting the system"))) << script;
  }
}

// A deploy that finds nothing new says so, and that --force would deploy it again, instead of ending silent.
TEST_F(MaintenanceScriptsUnixTest, ADeployOfWhatIsDeployedAlreadySaysSo) {
  checkout_.Write("state/.deployed", "none\n");
  const proc::Output ran =
      Must(proc::Run(Context::Background(),
                     {SystemTool("bash"), checkout_.Path("scripts/watch-and-deploy.sh"), "--once", "--now"},
                     {.WorkDir = checkout_.Path(), .Env = Environment()}));
  EXPECT_EQ(ran.ExitCode, 0) << ran.Stderr;
  EXPECT_EQ(ran.Stderr, "none is deployed already; --force deploys it again\n");
  EXPECT_EQ(ToolCalls(), "") << "nothing was built";
}

// An installed copy's scripts, run from its folder with its state there, against a worker that this test
// stands in for and a systemctl on PATH that only notes its calls.
class MaintenanceLibraryUnixTest : public ::testing::Test {
 protected:
  MaintenanceLibraryUnixTest() {
    RunTool({SystemTool("cp"), "-R", SourcePath("scripts"), copy_.Path("scripts")});
    worker_.On("/ready", 200, "{}");
    tools_.Write("systemctl",
                 fmt::format("#!/bin/sh\necho \"$*\" >>{}\n[ \"$3\" != is-active ] || exit {}\n",
                             tools_.Path("calls.log"), "${QV_UNIT_ACTIVE:-3}"),
                 0755);
  }

  // Runs the lines with the library sourced, on a PATH of `path` after the fake systemctl, behind the
  // command line `as`, such as the one that runs them as another user.
  proc::Output Run(const std::string& lines, const std::string& path, bool unit_active = false,
                   proc::Argv as = {}) const {
    const std::string script = fmt::format("source {0}/common.sh && source {0}/maintenance.sh\n{1}",
                                           copy_.Path("scripts/lib"), lines);
    const CancelScope limited = Context::Background().WithTimeout(60s);
    as.insert(as.end(), {SystemTool("bash"), "-c", script});
    return Must(proc::Run(limited, as,
                          {.WorkDir = copy_.Path(),
                           .Env = proc::Env{{"PATH", tools_.Path() + ":" + path},
                                            {"JOBS", "1"},
                                            {"HOME", copy_.Path()},
                                            {"QV_UNIT_ACTIVE", unit_active ? "0" : "3"},
                                            {"WORKER_PORT", std::to_string(worker_.Port())}}}));
  }

  std::string Calls() const { return tools_.Exists("calls.log") ? tools_.Read("calls.log") : ""; }

  // A folder of the tools that the library uses, without ss.
  std::string PathWithoutSs() const {
    for (const std::string_view tool : {"bash", "dirname", "cat", "awk", "grep", "sed", "head", "tail",
                                        "readlink", "sleep", "realpath", "mkdir", "touch", "flock", "find"}) {
      Must(os::Symlink(SystemTool(tool), bin_.Path(std::string(tool))));
    }
    return bin_.Path();
  }

  TempDir copy_;
  TempDir tools_;
  TempDir bin_;
  HttpFake worker_;
};

// Started by the worker that the unit runs, the script lies in the unit's process group: a stop would end it
// before it could start the unit again.
TEST_F(MaintenanceLibraryUnixTest, TheUnitsSystemIsRestartedByTheServiceManager) {
  const proc::Output ran = Run("restart_installed true", os::Getenv("PATH"), /*unit_active=*/true);
  EXPECT_EQ(ran.ExitCode, 0) << ran.Stderr;
  EXPECT_EQ(Calls(),
            "--user --quiet is-active quorvantelisk.service\n--user restart quorvantelisk.service\n");
  EXPECT_EQ(ran.Stderr, "restarting quorvantelisk.service\nthe worker answers again\n");
}

// The unit's stop ends all of its processes, among them a restart that its worker started: the script goes on
// in a scope of its own and sees the worker answer again. The service manager here places this test's own
// control group in the unit, ends the caller of a restart that has not left it, and its systemd-run leaves
// it.
TEST_F(MaintenanceLibraryUnixTest, AScriptThatTheUnitsWorkerStartedSeesTheRestartThroughOutsideTheUnit) {
  const std::string cgroups = Must(os::ReadFile("/proc/self/cgroup"));
  const std::string own = std::string(Trim(cgroups.substr(cgroups.rfind(':') + 1)));
  const std::string calls = tools_.Path("calls.log");
  tools_.Write(
      "systemctl",
      fmt::format("#!/bin/sh\necho \"$*\" >>{0}\ncase $2 in\n  --quiet) exit 0 ;;\n  show) [ -n "
                  "\"$OUTSIDE\" ] || echo {1} ;;\n  restart) [ -n \"$OUTSIDE\" ] || kill -KILL $PPID "
                  ";;\nesac\n",
                  calls, own),
      0755);
  tools_.Write("systemd-run",
               fmt::format("#!/bin/sh\necho \"systemd-run $*\" >>{}\nwhile [ \"$1\" != -- ]; do shift; "
                           "done\nshift\nOUTSIDE=1 exec \"$@\"\n",
                           calls),
               0755);
  const proc::Output ran = Run("bash scripts/restart.sh --prod", os::Getenv("PATH"), /*unit_active=*/true);
  EXPECT_EQ(ran.ExitCode, 0) << ran.Stderr;
  EXPECT_EQ(ran.Stderr,
            "going on outside quorvantelisk.service, whose restart ends its processes\nrestarting "
            "quorvantelisk.service\nthe worker answers again\n");
  const std::vector<std::string> lines = Split(std::string(TrimRight(Calls(), "\n")), "\n");
  ASSERT_EQ(lines.size(), 7u) << Calls();
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex(
                  "systemd-run --user --scope --quiet --collect -- .*bash scripts/restart.sh --prod"));
  EXPECT_EQ(lines[6], "--user restart quorvantelisk.service");

  // Run from a terminal, outside the unit, it restarts the unit itself.
  ASSERT_TRUE(os::Remove(calls));
  const proc::Output outside = Run("OUTSIDE=1 bash scripts/restart.sh", os::Getenv("PATH"), true);
  EXPECT_EQ(outside.ExitCode, 0) << outside.Stderr;
  EXPECT_THAT(Calls(), Not(HasSubstr("systemd-run")));
  EXPECT_THAT(Calls(), HasSubstr("--user restart quorvantelisk.service\n"));
}

TEST_F(MaintenanceLibraryUnixTest, WithoutSsTheWorkerIsFoundInTheKernelsTables) {
  const std::string path = PathWithoutSs();
  const proc::Output found = Run("worker_listener", path);
  EXPECT_EQ(found.ExitCode, 0) << found.Stderr;
  EXPECT_EQ(found.Stdout, fmt::format("{}\n", os::OwnPid()));
  const proc::Output none = Run("WORKER_PORT=" + std::to_string(FreePort()) + " worker_listener", path);
  EXPECT_EQ(none.ExitCode, 0) << none.Stderr;
  EXPECT_EQ(none.Stdout, "");
}

// The worker keeps its descriptors from the other processes of its user, so no look at the processes finds
// its socket; root, who sees them all, is not such a user, so the lines run as the desktop shell's, on its
// PATH. The stand-in for the worker is Python, named as the worker, which makes itself so. The worker that
// the start awaits owns a socket of the user on its port, and of an installed copy it is the worker that the
// desktop program records.
TEST_F(MaintenanceLibraryUnixTest, AWorkerThatHidesItsDescriptorsIsFoundOnItsPort) {
  Must(os::Chmod(copy_.Path(), 0755));
  DesktopOwnServices::GiveToUser(copy_.Path());
  const int port = FreePort();
  const std::string lines = fmt::format(
      "ln -s \"$(command -v python3)\" \"$STATE/quorvantelisk-worker\"\n"
      "\"$STATE/quorvantelisk-worker\" -c 'import ctypes, socket, time\n"
      "ctypes.CDLL(None).prctl(4, 0)\n"  // PR_SET_DUMPABLE
      "s = socket.socket(); s.bind((\"127.0.0.1\", {0})); s.listen(); time.sleep(60)' "
      ">\"$STATE/listener.log\" 2>&1 &\n"
      "hidden=$!\ntrap 'kill $hidden' EXIT\n"
      "until [[ -n $(listening_sockets {0}) ]]; do\n"
      "  is_alive $hidden || die \"the listener ended: $(cat \"$STATE/listener.log\")\"\n  sleep 0.05\ndone\n"
      "hides_descriptors $hidden && echo hides\n"
      "owns_listener $hidden {0} && echo owns\n"
      "owns_listener $$ {0} || echo not-the-shell\n"
      "(WORKER_PORT={0} worker_listener) || echo unrecorded\n"
      "mkdir -p \"$STATE/run\" && printf '# owner desktop 1\\nworker %s quorvantelisk-worker 0\\n' $hidden "
      ">\"$STATE/run/children.lock\"\n"
      "[[ $(WORKER_PORT={0} worker_listener) == \"$hidden\" ]] && echo recorded\n",
      port);
  const proc::Output ran = Run(lines, "/usr/bin:/bin", false, DesktopOwnServices::AsUser());
  EXPECT_EQ(ran.ExitCode, 0) << ran.Stderr;
  EXPECT_EQ(ran.Stdout, "hides\nowns\nnot-the-shell\nunrecorded\nrecorded\n") << ran.Stderr;
  EXPECT_EQ(ran.Stderr,
            fmt::format("error: a process of this user that hides its descriptors listens on port {}, and "
                        "the desktop program records no worker that does: end that process, or quit the "
                        "desktop program and start it again\n",
                        port));
}

// A worker bound to one address, such as the machine's Tailscale one, is asked there, as the settings that
// it listens on name it; other loopback addresses stand in for such an address.
TEST_F(MaintenanceLibraryUnixTest, AWorkerBoundToOneAddressIsAskedThere) {
  const auto start = [](std::string address) {
    return Must(
        httpapi::Server::Start(Context::Background(), {.Host = std::move(address)},
                               [](const httpapi::Request&) -> httpapi::Reply { return Answer(200); }));
  };
  const std::unique_ptr<httpapi::Server> v4 = start("127.0.0.2");
  const std::unique_ptr<httpapi::Server> v6 = start("::1");
  const struct {
    const httpapi::Server& Worker;
    std::string Settings;
    int Want;
  } cases[] = {
      {*v4, "WORKER_HOST=127.0.0.2", 0},
      {*v4, "LISTEN_HOST=127.0.0.2 WORKER_HOST=0.0.0.0", 0},
      {*v6, "LISTEN_HOST=' ' WORKER_HOST=[::1]", 0},
      {*v4, "WORKER_HOST=0.0.0.0", 1},
  };
  for (const auto& [worker, settings, want] : cases) {
    const proc::Output ran =
        Run(fmt::format("{} WORKER_PORT={} worker_ready", settings, worker.Port()), os::Getenv("PATH"));
    EXPECT_EQ(ran.ExitCode, want) << settings << ": " << ran.Stderr;
    EXPECT_EQ(ran.Stderr, "") << settings;
  }
}

// The clock of the wait runs a hundred seconds a turn, so that its deadline comes at once.
TEST_F(MaintenanceLibraryUnixTest, AWorkerThatDoesNotEndIsGivenUpOnWithAMessage) {
  const proc::Output ran = Run(
      // Ignored before the fork, so that no TERM can come before the ignoring.
      "trap '' TERM\nsh -c 'while :; do sleep 1; done' &\nstubborn=$!\ntrap - TERM\n"
      "trap 'kill -KILL $stubborn' EXIT\n"
      "sleep() { SECONDS=$((SECONDS + 100)); command sleep 0.01; }\nworker_listener() { echo $stubborn; }\n"
      "restart_installed true",
      os::Getenv("PATH"));
  EXPECT_EQ(ran.ExitCode, 1) << ran.Stderr;
  EXPECT_THAT(ran.Stderr,
              ::testing::MatchesRegex(
                  "(.|\n)*error: the worker \\(process [0-9]+\\) has not ended 300 s after it was "
                  "asked to\n"));
}

// Whether the secrets store names a database, which leaves the private cluster unused, is asked without
// the secret's value: the trace of a script run with -x, as its log would hold it, never shows it.
TEST_F(MaintenanceLibraryUnixTest, TheSecretsStoreIsAskedForADatabaseWithoutItsValue) {
  const std::string admin = ProgramPath("quorvantelisk-admin");
  copy_.Write("postgres.env", "PGPORT=5999\nDATABASE_URL=postgres://cluster@127.0.0.1:5999/qv\n");
  const std::string lines = "set -x\ncluster_database_url " + admin;
  const proc::Output unnamed = Run(lines, os::Getenv("PATH"));
  EXPECT_EQ(unnamed.ExitCode, 0) << unnamed.Stderr;
  EXPECT_EQ(unnamed.Stdout, "postgres://cluster@127.0.0.1:5999/qv\n") << unnamed.Stderr;

  const proc::Env env{
      {"PATH", os::Getenv("PATH")}, {"HOME", copy_.Path()}, {"QUORVANTELISK_ROOT", copy_.Path()}};
  const proc::Output key = Must(proc::Run(Context::Background(), {admin, "vault", "keygen"}, {.Env = env}));
  copy_.Write(".env", fmt::format("VAULT_ENCRYPTION_KEY={}\n", Trim(key.Stdout)));
  const proc::Output stored = Must(proc::Run(
      Context::Background(), {admin, "vault", "set", "global/DATABASE_URL", "--stdin", "--backend=file"},
      {.Env = env, .Stdin = "postgres://owner:s3cret@db.example:5432/qv"}));
  ASSERT_EQ(stored.ExitCode, 0) << stored.Stderr;
  const proc::Output named = Run(lines, os::Getenv("PATH"));
  EXPECT_EQ(named.ExitCode, 0) << named.Stderr;
  EXPECT_EQ(named.Stdout, "") << named.Stderr;
  EXPECT_THAT(named.Stderr, Not(HasSubstr("s3cret"))) << "the trace shows the secret";
}

// An installed copy: the state root of the desktop program, which holds the scripts as its payload refresh
// leaves them there, and whose worker the desktop program supervises.
TEST(MaintenanceScriptsInstalledUnixTest, TheDesktopProgramsCopyMigratesAndRestartsFromItsCards) {
  const DesktopOwnServices shell;
  RunTool({SystemTool("cp"), "-R", SourcePath("scripts"), shell.Root("scripts")});
  DesktopOwnServices::GiveToUser(shell.Root("scripts"));
  const std::unique_ptr<Daemon> running = shell.Start();
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running")) << running->Output();
  const std::map<std::string, proc::Pid> before = shell.Children();
  ASSERT_EQ(before.size(), 3u) << shell.Log();
  const ApiClient api(fmt::format("http://127.0.0.1:{}", shell.WorkerPort()), shell.Token());
  const auto approve = [&](std::string_view key) {
    const ApiResponse proposed =
        api.Post("/internal/assistant/actions",
                 json::Encode(json::Object{{"session_id", "maintenance"},
                                           {"kind", "run_script"},
                                           {"params", json::Object{{"script", std::string(key)}}}}));
    if (proposed.Status != 200) throw std::runtime_error("the proposal was refused: " + proposed.Refusal());
    return Outputs(
        api.Post("/internal/assistant/actions/" + proposed.JSON()["action_id"].String() + "/decide",
                 R"({"follow_up": false})")
            .Events());
  };

  std::string output = approve("migrate");
  EXPECT_THAT(output, HasSubstr("✓ migrate.sh completed (exit 0)")) << output;
  EXPECT_THAT(output, HasSubstr("migrations up to date"));
  // From a terminal, the runtime's own copy of the scripts, as scripts/install lays it out, reaches the
  // state root and the private cluster that only postgres.env names.
  RunTool({SystemTool("cp"), "-R", SourcePath("scripts"), shell.Scratch("app/runtime/scripts")});
  proc::Argv by_hand = DesktopOwnServices::AsUser();
  by_hand.insert(by_hand.end(), {SystemTool("bash"), shell.Scratch("app/runtime/scripts/migrate.sh")});
  const proc::Output migrated = Must(proc::Run(
      Context::Background(), by_hand,
      {.WorkDir = shell.Home(), .Env = proc::Env{{"HOME", shell.Home()}, {"PATH", "/usr/bin:/bin"}}}));
  EXPECT_EQ(migrated.ExitCode, 0) << migrated.Stderr;
  EXPECT_THAT(migrated.Stdout, HasSubstr("migrations up to date")) << migrated.Stderr;
  output = approve("build:dev");
  EXPECT_THAT(output, HasSubstr("✗ build.sh exited 1:\nerror: an installed copy has no sources to build"))
      << output;

  output = approve("restart");
  EXPECT_THAT(output, HasSubstr("restart.sh started detached (pid ")) << output;
  EXPECT_THAT(output, HasSubstr(shell.Root("logs/deploy.log")));
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 1))
      << shell.Read("logs/deploy.log") << shell.Log();
  EXPECT_TRUE(Eventually([&] { return shell.Read("logs/deploy.log").contains("the worker answers again"); }))
      << shell.Read("logs/deploy.log");
  const std::map<std::string, proc::Pid> after = shell.Children();
  ASSERT_EQ(after.size(), 3u) << shell.Log();
  EXPECT_NE(after.at("worker"), before.at("worker"));
  EXPECT_EQ(after.at("db"), before.at("db")) << "a restart of the worker leaves the database running";
  EXPECT_THAT(shell.Read("logs/deploy.log"),
              HasSubstr("ending the worker (process " + std::to_string(before.at("worker"))));

  // A deploy has nothing to build there: it migrates what the programs bring and restarts.
  output = approve("deploy:prod");
  EXPECT_THAT(output, HasSubstr("watch-and-deploy.sh started detached (pid ")) << output;
  ASSERT_TRUE(shell.Logged(*running, "[Supervisor] Running", 2))
      << shell.Read("logs/deploy.log") << shell.Log();
  EXPECT_TRUE(Eventually([&] { return shell.Read("logs/deploy.log").contains("deployed "); }))
      << shell.Read("logs/deploy.log");
  EXPECT_THAT(shell.Read("logs/deploy.log"), HasSubstr("no migration is pending"));
  EXPECT_NE(shell.Children().at("worker"), after.at("worker"));
}

}  // namespace
}  // namespace qv::test
