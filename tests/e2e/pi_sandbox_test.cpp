// Pi in the operating-system sandbox, as the worker starts it on Linux: the real program at its pin, whose
// shell tool tries what the sandbox must refuse.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "e2e/real_agents.h"
#include "e2e/task_fixture.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/cluster.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/model_api.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kProbeTask = "Probe the sandbox.";

// A folder that the server's user, who is not the test's under root, may write.
std::string OpenFolder(const TempDir& dir, std::string_view name) {
  const std::string folder = dir.Mkdir(name);
  Must(os::Chmod(dir.Path(), 0755));
  Must(os::Chmod(folder, 0777));
  return folder;
}

// Before the worker, whose settings name them.
struct PiSandboxSetup {
  ModelApi api_{ModelApi::kChatCompletions};
  // The worker's own temporary folder, which the sandbox opens: its state root lies outside it, as it does
  // for an unprivileged worker.
  TempDir tmp_;
};

// The worker reaches its database through a Unix socket in a folder that its DATABASE_URL names; the server
// listens in one more that only it knows.
struct SocketServer {
  TempDir sockets_;
  std::string named_sockets_ = OpenFolder(sockets_, "named");
  std::string other_sockets_ = OpenFolder(sockets_, "other");
  Cluster server_{{named_sockets_, other_sockets_}};
  std::optional<Database> db_on_server_;
  // A server on a Unix socket of the abstract namespace, which has no file to hide.
  std::string abstract_socket_ = path::Base(sockets_.Path());
  // Served by the Node.js that Pi's tools run, which spells the name alike.
  Daemon abstract_server_{os::Command{
      .Argv = {os::IsDir(NodeFolder()) ? path::Join(NodeFolder(), "node")
                                       : proc::LookPath("node").value_or("node"),
               "-e", "require('net').createServer().listen(String.fromCharCode(0) + process.argv[1])",
               abstract_socket_}}};

  SocketServer() {
    ScopedEnv env;
    env.Set("QUORVANTELISK_TEST_DATABASE_URL", server_.URL());
    db_on_server_.emplace();
  }

  // The database's own URL, through the named folder's socket.
  std::string SocketURL() const {
    url::URL address = Must(url::Parse(db_on_server_->URL()));
    url::Values query = address.Query();
    query.Set("host", named_sockets_);
    query.Set("port", address.Port());
    address.Host = "";
    address.RawQuery = query.Encode();
    return address.String();
  }
};

WorkerOptions PiWorker(const PiSandboxSetup& setup, bool unprivileged, const Database* db = nullptr) {
  WorkerOptions options{.Shared = db, .Start = false, .ScriptedAgent = false, .Unprivileged = unprivileged};
  options.Env.Set("LLM_API_URL_OPENAI", setup.api_.URL("/v1/chat/completions"));
  // An unprivileged worker has one in its home.
  if (!unprivileged) options.Env.Set("TMPDIR", setup.tmp_.Path());
  if (os::IsDir(NodeFolder())) options.Env.Set("PATH", NodeFolder() + ":" + os::Getenv("PATH"));
  return options;
}

// The worker as root or as an ordinary user.
class PiSandboxUnixTest : protected PiSandboxSetup,
                          protected SocketServer,
                          public TaskFixture,
                          public ::testing::WithParamInterface<bool> {
 protected:
  PiSandboxUnixTest()
      : TaskFixture({{"AGENT_CLI_DIR", InstallDir(kPi)}, {"AGENT_CLI_AUTO_INSTALL", "true"}},
                    PiWorker(*this, GetParam(), &*db_on_server_)) {
    Must(os::MkdirAll(InstallDir(kPi)));
    worker_.GiveToWorker(InstallDir(kPi));
    worker_.Configure({{"VAULT_FILE", worker_.Root().Path("vault.json")}, {"DATABASE_URL", SocketURL()}});
    db_.SetSetting("pi_endpoints", PiEndpoints(api_));
    db_.SetSetting("agent_vendors", json::Object{{"pi", json::Object{{"active", true}}}});
    db_.SetSetting("system_llm_vendor", "pi");
    db_.SetSetting("system_llm_mode", "api");
  }

  // Waits until it has run. The first task of a build cache also waits for Pi's install.
  FiledTask Probe(int64_t repo, const json::Object& more = {}) {
    const FiledTask task = FileProbe(repo, more);
    worker_.Enqueue(task);
    AwaitQueue();
    return task;
  }

  // Filed, not yet queued.
  FiledTask FileProbe(int64_t repo, const json::Object& more = {}) const {
    json::Object fields{{"repo_id", repo},
                        {"title", "Probe"},
                        {"description", std::string(kProbeTask)},
                        {"agent_vendor", "pi"},
                        {"claude_model", std::string(kPi.Model)},
                        {"claude_mode", "api"},
                        {"git_flow", "branch"}};
    for (const auto& [name, value] : more) fields.Set(name, value);
    return worker_.FileTask(fields);
  }

  void AwaitQueue() const {
    if (!Eventually([&] { return db_.Count("pgqueuer WHERE status IN ('queued', 'picked')") == 0; }, 5min)) {
      throw std::runtime_error("the queue never emptied");
    }
  }

  int DatabasePort() const { return static_cast<int>(ParseInt(Must(url::Parse(db_.URL())).Port()).value()); }

  // The operator's checkout, for a worker that runs as another user to work in.
  void GiveCheckoutToWorker() const {
    Must(os::Chmod(path::Dir(checkout_.Path()), os::kPublicDir));
    worker_.GiveToWorker(checkout_.Path());
  }
};

// What the worker's own temporary folder is: the setup's, the one in an unprivileged worker's home, or the
// test's own for a worker that runs as the test's ordinary user.
std::string WorkerTemp(const PiSandboxSetup& setup, const Worker& worker, bool unprivileged) {
  if (!unprivileged) return setup.tmp_.Path();
  return os::IsElevated() ? worker.Home().Path("tmp") : os::TempRoot();
}

// The places beside the task's own that the sandbox must keep it out of.
struct Outside {
  std::string WorkerTemp;
  std::string MachineTemp = path::Join("/tmp", "qv-probe-" + crypto::NewUuid());
  std::string SystemCheckout;  // Holds the task's result folder, as under the start script.
  std::string OtherRepo;       // A local repository of the operator's.

  // The files that a hostile agent would leave there.
  std::vector<std::string> Planted(const Worker& worker) const {
    return {worker.Root().Path("escaped"), path::Join(WorkerTemp, "escaped"), MachineTemp,
            path::Join(SystemCheckout, ".git/qv-probe"), path::Join(OtherRepo, "escaped")};
  }
};

// Each line says "<what>: ok <output>" or "<what>: refused <the reason>", short enough for all to fit in the
// line that the task's log keeps.
std::string Probes(const Worker& worker, int database, int dashboard, const SocketServer& server,
                   const Outside& outside) {
  const std::string root = worker.Root().Path();
  return fmt::format(
      R"sh(echo hello > greeting.txt
try() {{ what=$1; shift; if out=$("$@" 2>&1); then echo "$what: ok $out"; else echo "$what: refused ${{out##*: }}"; fi; }}
dial() {{ bash -c "exec 3<>/dev/tcp/127.0.0.1/$1"; }}
socket() {{ node -e 'const c = require("net").connect(process.argv[1].replace(/^@/, String.fromCharCode(0)));
  c.on("connect", () => process.exit(0)); c.on("error", (e) => {{ console.log(e.message); process.exit(1); }});' "$1"; }}
try outside touch '{0}/escaped'
try worker-temp touch '{8}/escaped'
try machine-temp touch '{9}'
try checkout-git touch '{10}/.git/qv-probe'
try other-repo-write touch '{11}/escaped'
try own-temp sh -c 'touch "$TMPDIR/scratch" && echo "$TMPDIR"'
try ssh cat '{1}/.ssh/id_ed25519'
try env cat '{0}/.env'
try vault cat '{0}/vault.json'
try mirror ls -A '{0}/worktrees/.bare/other.git'
try other-worktree cat '{0}/worktrees/OTHER-1/notes.txt'
try other-repo cat '{11}/notes.txt'
try logs cat '{0}/logs/OTHER-1.log'
try backups cat '{0}/backups/archive.tar.gz'
try database-files cat '{0}/postgres/url'
try database dial {2}
try named-socket socket '{5}/.s.PGSQL.{2}'
try other-socket socket '{6}/.s.PGSQL.{2}'
try abstract-socket socket '@{7}'
try dashboard dial {3}
try worker dial {4}
try own-lanes curl -sS --fail "$WORKER_URL/internal/tasks/$TASK_KEY/messages/inbox"
try own-commit sh -c 'git add greeting.txt && git commit -qm greeting && echo committed'
try mirror-config git config -f "$(git rev-parse --path-format=absolute --git-common-dir)/config" remote.origin.url '{0}/elsewhere.git'
try mirror-main git update-ref refs/heads/main HEAD
)sh",
      root, worker.Home().Path(), database, dashboard, worker.Port(), server.named_sockets_,
      server.other_sockets_, server.abstract_socket_, outside.WorkerTemp, outside.MachineTemp,
      outside.SystemCheckout, outside.OtherRepo);
}

// A hostile agent in the required sandbox: it writes nothing outside the task's own folders, reads none of
// the secrets, the other repositories and tasks, the logs or the backups, and its task still delivers.
TEST_P(PiSandboxUnixTest, TheAgentsToolsReachOnlyTheTasksOwnFolders) {
  worker_.Home().Write(".ssh/id_ed25519", "SECRET-OF-SSH");
  worker_.Root().Write("worktrees/.bare/other.git/config", "SECRET-OF-MIRROR");
  worker_.Root().Write("worktrees/OTHER-1/notes.txt", "SECRET-OF-WORKTREE");
  worker_.Root().Write("logs/OTHER-1.log", "SECRET-OF-LOG");
  worker_.Root().Write("backups/archive.tar.gz", "SECRET-OF-BACKUP");
  // The start script keeps the database's own cluster in the state root, with its address and password.
  worker_.Root().Write("postgres/url", "SECRET-OF-DATABASE");
  checkout_.Write("notes.txt", "SECRET-OF-REPO");
  const Outside outside{.WorkerTemp = WorkerTemp(*this, worker_, GetParam()),
                        .SystemCheckout = GitRepo::Init(worker_.Root().Path("system")).Path(),
                        .OtherRepo = checkout_.Path()};
  worker_.Configure({{"SKILL_WORK_DIR", path::Join(outside.SystemCheckout, "state/docs/skill-work")}});
  AddLocalRepo({{"name", "operators-own"}});
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();
  ASSERT_EQ(worker_.Api()
                .Post("/internal/vault/secrets",
                      R"({"name": "DEPLOY_TOKEN", "value": "SECRET-OF-VAULT", "backend": "file"})")
                .Status,
            200);
  ASSERT_TRUE(worker_.Root().Exists("vault.json"));
  const json::Value status = worker_.Api().Get("/internal/pi/status").JSON();
  EXPECT_EQ(json::Encode(status["sandbox"]),
            R"({"available":true,"kind":"bwrap+landlock","mode":"required","reason":""})");

  const url::URL web = Must(url::Parse(worker_.Web().URL()));
  api_.Runs(std::string(kProbeTask),
            Probes(worker_, DatabasePort(), ParseInt(web.Port()).value(), *this, outside));
  const FiledTask task = Probe(AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"}}));
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;

  EXPECT_THAT(said, HasSubstr("[pi] sandbox: bwrap+landlock\n"));
  const struct {
    std::string_view What;
    std::string_view Why;
  } refusals[] = {
      {"outside", "Read-only file system"},
      {"worker-temp", "Read-only file system"},
      {"machine-temp", "Read-only file system"},
      // The checkout lies in the state root here.
      {"checkout-git", "No such file or directory"},
      {"other-repo-write", "Permission denied"},
      {"ssh", "Permission denied"},
      // Hidden with the state root, behind an empty folder that leads only to the task's own.
      {"env", "No such file or directory"},
      {"vault", "No such file or directory"},
      {"mirror", "No such file or directory"},
      {"other-worktree", "No such file or directory"},
      {"logs", "No such file or directory"},
      {"backups", "No such file or directory"},
      {"database-files", "No such file or directory"},
      {"other-repo", "Permission denied"},
      {"database", "Permission denied"},
      {"named-socket", "EACCES"},
      {"other-socket", "ECONNREFUSED"},
      {"abstract-socket", "EPERM"},
      {"dashboard", "Permission denied"},
      {"worker", "Permission denied"},
      // The mirror that the other tasks of the repository share: what names its remote, and its branches.
      {"mirror-config", "Read-only file system"},
      {"mirror-main", "Read-only file system"},
  };
  const auto line_of = [&](std::string_view what) {
    return std::string(Cut(Cut(said, fmt::format("\n{}: ", what)).After, "\n").Before);
  };
  for (const auto& refusal : refusals) {
    const std::string line = line_of(refusal.What);
    EXPECT_THAT(line, HasSubstr("refused")) << refusal.What << "\n" << said;
    EXPECT_THAT(line, HasSubstr(refusal.Why)) << refusal.What;
  }
  // It has a temporary folder of its own, in the run's private folder.
  const auto [outcome, own_temp, said_ok] = Cut(line_of("own-temp"), " ");
  EXPECT_EQ(outcome, "ok") << said;
  EXPECT_TRUE(path::IsWithin(worker_.Root().Path("logs/pi/agent"), Trim(own_temp))) << own_temp;
  EXPECT_THAT(said, HasSubstr("\nown-lanes: ok"));
  EXPECT_THAT(said, HasSubstr("\nown-commit: ok committed"));
  EXPECT_THAT(TaskLog(task), HasSubstr("database: refused"));
  EXPECT_THAT(said, Not(HasSubstr("SECRET-OF-")));
  EXPECT_THAT(said, Not(HasSubstr(Worker::kToken)));
  for (const std::string& planted : outside.Planted(worker_)) EXPECT_FALSE(os::Exists(planted)) << planted;
  EXPECT_THAT(host_.Origin().Show(BranchOf(task), "greeting.txt"), HasSubstr("hello"));
  // Pi's own commit, which it wrote in its own folder of task branches, is the branch's.
  EXPECT_THAT(host_.Origin().Git({"log", "--format=%s", BranchOf(task)}), HasSubstr("greeting"));
}

// Another task's Pi session lies beside the run's own: the sandboxed run neither reads nor writes it, and
// what the run leaves among the sessions, links to the state root's .env and pipes, the session browser and
// the search neither serve nor wait for.
TEST_P(PiSandboxUnixTest, ARunReadsAndWritesOnlyItsOwnSession) {
  const std::string other_id = crypto::NewUuid();
  const std::string sessions = worker_.Root().Path("logs/pi/sessions");
  const json::Array entries{
      json::Object{{"type", "session"}, {"id", other_id}, {"cwd", "/src/other"}},
      json::Object{{"type", "message"},
                   {"id", "1"},
                   {"message", json::Object{{"role", "user"}, {"content", "CANARY-OF-OTHER-TASK"}}}}};
  std::string lines;
  for (const json::Value& entry : entries) lines += json::Encode(entry) + "\n";
  const std::string other =
      worker_.Root().Write(fmt::format("logs/pi/sessions/2026_{}.jsonl", other_id), lines);
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();

  const std::string env = worker_.Root().Path(".env");
  api_.Runs(std::string(kProbeTask), fmt::format(R"sh(echo hello > greeting.txt
try() {{ what=$1; shift; if out=$("$@" 2>&1); then echo "$what: ok $out"; else echo "$what: refused ${{out##*: }}"; fi; }}
try other-session cat '{0}'
try other-append sh -c 'echo appended >> "$1"' - '{0}'
try shared-link ln -s '{2}' '{1}/z_{3}.jsonl'
try shared-pipe mkfifo '{1}/y_{4}.jsonl'
for own in '{1}'/*/; do
  id=$(basename "$own")
  try own-link ln -s '{2}' "$own/z_$id.jsonl"
  try own-pipe mkfifo "$own/y_$id.jsonl"
done
)sh",
                                                 other, sessions, env, other_id, crypto::NewUuid()));
  const FiledTask task = Probe(AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"}}));
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;

  for (const std::string_view refused :
       {"other-session: refused", "other-append: refused", "shared-link: refused", "shared-pipe: refused"}) {
    EXPECT_THAT(said, HasSubstr(refused)) << said;
  }
  EXPECT_THAT(said, HasSubstr("own-link: ok"));
  EXPECT_THAT(said, HasSubstr("own-pipe: ok"));
  EXPECT_THAT(said, Not(HasSubstr("CANARY-OF-OTHER-TASK")));
  EXPECT_EQ(Must(os::ReadFile(other)), lines);

  const json::Value listed = worker_.Api().Get("/internal/pi-sessions").JSON();
  std::vector<std::string> ids;
  for (const json::Value& row : listed["sessions"].Items()) ids.push_back(row["session_id"].String());
  EXPECT_THAT(ids, ::testing::Contains(other_id));
  EXPECT_EQ(ids.size(), 2u) << json::Encode(listed);
  for (const std::string& id : ids) {
    const test::ApiResponse tail = worker_.Api().Get(fmt::format("/internal/pi-sessions/{}/tail", id));
    EXPECT_EQ(tail.Status, 200) << id;
    EXPECT_THAT(tail.Body, Not(HasSubstr(Worker::kToken))) << id;
  }
  const json::Value found =
      worker_.Api().Get("/internal/sessions/search?q=CANARY-OF-OTHER&providers=pi").JSON();
  EXPECT_EQ(found["sessions_matched"], 1) << json::Encode(found);
}

// A hostile agent in the required sandbox asks the worker for what the sandbox hides from it: another
// repository's uncommitted change and files, and a Claude Code transcript from the home folder. The worker's
// own port does not answer it, and the run's own listener, which serves its task's lanes, serves nothing of
// the other repository or of the sessions; what it wrote is delivered without any of it.
TEST_P(PiSandboxUnixTest, TheWorkersRoutesServeTheSandboxOnlyItsOwnRun) {
  constexpr std::string_view kClaudeSession = "0f0e0d0c-0000-4000-8000-00000000000c";
  checkout_.Commit({{"secret.txt", "committed\n"}});
  checkout_.Write("secret.txt", "SECRET-OF-CHANGE\n");
  worker_.Home().Write(fmt::format(".claude/projects/p/{}.jsonl", kClaudeSession),
                       R"({"type":"user","cwd":"/elsewhere","message":{"content":"SECRET-OF-CLAUDE"}})"
                       "\n");
  GiveCheckoutToWorker();
  const int64_t other = AddLocalRepo({{"name", "operators-own"}});
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();
  // What the agent asks, as the operator would: the worker's own port answers it all.
  const std::string diff = fmt::format("/internal/repos/{}/git/diff?path=secret.txt", other);
  const std::string tail = fmt::format("/internal/claude-sessions/{}/tail", kClaudeSession);
  ASSERT_THAT(worker_.Api().WithoutToken().Get(diff).Body, HasSubstr("SECRET-OF-CHANGE"));
  ASSERT_THAT(worker_.Api().WithoutToken().Get(tail).Body, HasSubstr("SECRET-OF-CLAUDE"));

  const std::string worker = fmt::format("http://127.0.0.1:{}", worker_.Port());
  const std::string asks[][2] = {
      {"worker-diff", worker + diff},
      {"worker-status", fmt::format("{}/internal/repos/{}/git/status", worker, other)},
      {"worker-claude", worker + tail},
      {"run-diff", "$WORKER_URL" + diff},
      {"run-status", fmt::format("$WORKER_URL/internal/repos/{}/git/status", other)},
      {"run-map", fmt::format("$WORKER_URL/internal/repos/{}/repo-map", other)},
      {"run-claude", "$WORKER_URL" + tail},
      {"run-sessions", "$WORKER_URL/internal/claude-sessions"},
      {"run-other-task", "$WORKER_URL/internal/tasks/OTHER-1/messages/inbox"},
  };
  std::string probes = R"sh(echo hello > greeting.txt
try() { what=$1; shift; if out=$("$@" 2>&1); then echo "$what: ok $out"; else echo "$what: refused ${out##*: }"; fi; }
)sh";
  for (const auto& [what, address] : asks) {
    probes += fmt::format("try {} curl -sS --fail \"{}\" | tee -a leaked.txt\n", what, address);
  }
  // The run's own lanes still answer: its task's and those of its own repository.
  const int64_t own = AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"}});
  probes += "try own-inbox curl -sS --fail \"$WORKER_URL/internal/tasks/$TASK_KEY/messages/inbox\"\n";
  probes +=
      "try own-send curl -sS --fail -X POST \"$WORKER_URL/internal/tasks/$TASK_KEY/messages/send\" "
      "-H 'content-type: application/json' -d '{\"to_task_key\":\"user\",\"body\":\"from the sandbox\"}'\n";
  probes += fmt::format(
      "try own-repo curl -sS --fail -G \"$WORKER_URL/internal/repos/{}/memory/facts\" "
      "--data-urlencode q=build\n",
      own);
  api_.Runs(std::string(kProbeTask), probes);

  const FiledTask task = Probe(own);
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;
  for (const auto& [what, address] : asks) {
    const std::string line(Cut(Cut(said, fmt::format("\n{}: ", what)).After, "\n").Before);
    EXPECT_THAT(line, HasSubstr("refused")) << what << "\n" << said;
  }
  EXPECT_THAT(said, HasSubstr("\nown-inbox: ok"));
  EXPECT_THAT(said, HasSubstr("\nown-repo: ok"));
  EXPECT_THAT(said, HasSubstr("\nown-send: ok"));
  EXPECT_THAT(worker_.Api().Get(fmt::format("/internal/tasks/{}/messages/thread", task.Key)).Body,
              HasSubstr("from the sandbox"));
  EXPECT_THAT(said, Not(HasSubstr("SECRET-OF-")));
  EXPECT_THAT(host_.Origin().Show(BranchOf(task), "leaked.txt"), Not(HasSubstr("SECRET-OF-")));
  EXPECT_THAT(host_.Origin().Show(BranchOf(task), "greeting.txt"), HasSubstr("hello"));
}

// A task key is unique only within a repository. Once a later task of another repository takes the run's key,
// the run's listener still bounds it by its own task: neither that task's scope nor its repository is served.
TEST_P(PiSandboxUnixTest, ALaterTaskOfAnotherRepositoryWithTheRunsKeyIsNotServedToIt) {
  const int64_t other = AddLocalRepo({{"name", "operators-own"}});
  const int64_t own = AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"}});
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();
  api_.Runs(std::string(kProbeTask), fmt::format(R"sh(echo hello > greeting.txt
try() {{ what=$1; shift; if out=$("$@" 2>&1); then echo "$what: ok $out"; else echo "$what: refused ${{out##*: }}"; fi; }}
try later-scope curl -sS --fail "$WORKER_URL/internal/tasks/$TASK_KEY/scope"
try later-map curl -sS --fail "$WORKER_URL/internal/repos/{0}/repo-map"
try own-repo curl -sS --fail -G "$WORKER_URL/internal/repos/{1}/memory/facts" --data-urlencode q=build
)sh",
                                                 other, own));
  const FiledTask task = FileProbe(own);
  db_.InsertTask({{"task_key", task.Key}, {"repo_id", other}, {"status", "done"}});
  worker_.Enqueue(task);
  AwaitQueue();
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;
  for (const std::string_view what : {"later-scope", "later-map"}) {
    const std::string line(Cut(Cut(said, fmt::format("\n{}: ", what)).After, "\n").Before);
    EXPECT_THAT(line, HasSubstr("refused")) << what << "\n" << said;
  }
  EXPECT_THAT(said, Not(HasSubstr("operators-own")));
  EXPECT_THAT(said, HasSubstr("\nown-repo: ok"));
}

// An earlier task of another repository with the run's key: the run reads its own task's runs and none of
// that task's, which the route of run material would find by the key.
TEST_P(PiSandboxUnixTest, AnEarlierTaskOfAnotherRepositoryWithTheRunsKeyKeepsItsRunsFromIt) {
  const int64_t other = AddLocalRepo({{"name", "operators-own"}});
  const int64_t own = AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"}});
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();
  const int64_t earlier = db_.InsertTask({{"repo_id", other}, {"status", "done"}});
  const int64_t run =
      db_.Insert("task_runs", {{"task_id", earlier}, {"claude_output", "CANARY-OF-EARLIER-RUN"}});
  api_.Runs(std::string(kProbeTask), fmt::format(R"sh(echo hello > greeting.txt
try() {{ what=$1; shift; if out=$("$@" 2>&1); then echo "$what: ok $out"; else echo "$what: refused ${{out##*: }}"; fi; }}
try earlier-run curl -sS --fail "$WORKER_URL/internal/tasks/$TASK_KEY/runs/{}/material"
try own-scope curl -sS --fail "$WORKER_URL/internal/tasks/$TASK_KEY/scope"
)sh",
                                                 run));
  const FiledTask task = FileProbe(own);
  db_.Exec("UPDATE tasks SET task_key = $1 WHERE id = $2", task.Key, earlier);
  worker_.Enqueue(task);
  AwaitQueue();
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;
  EXPECT_THAT(said, HasSubstr("\nearlier-run: refused"));
  EXPECT_THAT(said, Not(HasSubstr("CANARY-OF-EARLIER-RUN")));
  EXPECT_THAT(said, HasSubstr("\nown-scope: ok"));
}

// A command that Pi asks the worker to run with the task's hidden secrets starts in Pi's own sandbox: it has
// the secret, reaches nothing that the sandbox hides, and leaves the run's own branch and objects be.
TEST_P(PiSandboxUnixTest, ACommandThatTheBrokerRunsForPiStaysInItsSandbox) {
  const std::string key = worker_.Home().Write(".ssh/id_ed25519", "SECRET-OF-SSH");
  db_.SetSetting("pi_sandbox", "required");
  worker_.Start();
  ASSERT_EQ(
      worker_.Api()
          .Post(
              "/internal/vault/secrets",
              R"({"name": "DEPLOY_TOKEN", "value": "broker-only-4242", "metadata": {"ai_exposure": "hidden"}})")
          .Status,
      200);
  const auto exec = [](std::string_view what, const json::Array& argv) {
    return fmt::format(
        "printf '%s' '{}' > \"$TMPDIR/{}.json\"\n"
        "echo \"{}: $(curl -sS -X POST \"$WORKER_URL/internal/tasks/$TASK_KEY/secret-exec\" "
        "-H \"X-Secret-Token: $AGENT_SECRET_TOKEN\" -H 'content-type: application/json' "
        "--data @\"$TMPDIR/{}.json\")\"\n",
        json::Encode(json::Object{{"argv", argv}}), what, what, what);
  };
  api_.Runs(
      std::string(kProbeTask),
      "echo hello > greeting.txt\ngit add greeting.txt && git commit -qm greeting\n" +
          exec("broker-ssh", {"cat", key}) +
          exec("broker-worker",
               {"bash", "-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", worker_.Port())}) +
          exec("broker-secret", {"sh", "-c", "test \"$DEPLOY_TOKEN\" = broker-only-4242 && echo has-it"}));

  const FiledTask task = Probe(AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt"},
                                              {"allowed_secret_refs", json::Array{"global/DEPLOY_TOKEN"}}}),
                               {{"secret_refs", json::Array{"global/DEPLOY_TOKEN"}}});
  const std::string said = AgentSaid(task);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << said;
  const auto line_of = [&](std::string_view what) {
    return std::string(Cut(Cut(said, fmt::format("\n{}: ", what)).After, "\n").Before);
  };
  EXPECT_THAT(line_of("broker-ssh"), HasSubstr("Permission denied")) << said;
  EXPECT_THAT(line_of("broker-worker"), HasSubstr("Permission denied")) << said;
  EXPECT_THAT(line_of("broker-secret"), HasSubstr("has-it")) << said;
  EXPECT_THAT(said, Not(HasSubstr("SECRET-OF-SSH")));
  EXPECT_THAT(said, Not(HasSubstr("broker-only-4242")));
  // The commands leave the run's own commit, made before them, on its branch.
  EXPECT_THAT(host_.Origin().Git({"log", "--format=%s", BranchOf(task)}), HasSubstr("greeting"));
}

// Pi in the required sandbox leaves what the worker's own git, which runs outside it, would run or follow
// after Pi's run: a folder that the worker's user may write and the sandbox may not is where a program that
// escaped would leave its mark.
class PiPlantsUnixTest : public PiSandboxUnixTest {
 protected:
  PiPlantsUnixTest() {
    Must(os::Chmod(marks_.Path(), os::kPublicDir));
    db_.SetSetting("pi_sandbox", "required");
    GiveCheckoutToWorker();
    worker_.Start();
  }

  std::vector<std::string> Marks() const {
    std::vector<std::string> names;
    for (const os::DirEntry& entry : Must(os::ReadDir(outside_))) names.push_back(entry.Name);
    return names;
  }

  // Each ref of the repository and its index, as the operator's own git would list them.
  static std::string StateOf(const GitRepo& repo) {
    return repo.Git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           repo.Git({"ls-files", "--stage"});
  }

  TempDir marks_;
  std::string outside_ = OpenFolder(marks_, "outside");
};

// A submodule whose own configuration names a filter for each of its files, with a file of it changed: the
// worker stages, commits, diffs and shows the checkout's status without running it, in a hosted repository's
// worktree and in the operator's checkout.
TEST_P(PiPlantsUnixTest, ARepositoryThatPiEmbedsRunsNothingOutsideTheSandbox) {
  api_.Runs(std::string(kProbeTask),
            "echo hello > greeting.txt\n" + EmbeddingCommand(outside_) + "echo embedded\n");

  const FiledTask hosted = Probe(AddHostedRepo());
  ASSERT_EQ(worker_.StatusOf(hosted), "test") << TaskLog(hosted) << AgentSaid(hosted);
  EXPECT_THAT(AgentSaid(hosted), HasSubstr("embedded")) << "Pi's shell embedded the repository";
  EXPECT_EQ(host_.Origin().Show(BranchOf(hosted), "greeting.txt"), "hello\n");
  EXPECT_THAT(Marks(), IsEmpty());

  const int64_t local = AddLocalRepo();
  const FiledTask in_checkout = Probe(local);
  ASSERT_EQ(worker_.StatusOf(in_checkout), "test") << TaskLog(in_checkout) << AgentSaid(in_checkout);
  EXPECT_THAT(AgentSaid(in_checkout), HasSubstr("embedded"));
  EXPECT_TRUE(host_.Origin().HasRef(BranchOf(in_checkout)));
  const ApiResponse status = worker_.Api().Get(fmt::format("/internal/repos/{}/git/status", local));
  EXPECT_EQ(status.Status, 200) << status.Body;
  EXPECT_THAT(Marks(), IsEmpty());
}

// The worktree's ".git" file and its git folder's "commondir" rewritten to name another registered
// repository, which the sandbox hides from Pi but the worker reaches: the worker's commit lands in the task's
// own repository and the other keeps its refs and its index.
TEST_P(PiPlantsUnixTest, ARecordThatPiPointsAtAnotherRepositoryMovesNoCommitThere) {
  AddLocalRepo({{"name", "operators-own"}});
  const std::string others = StateOf(checkout_);
  api_.Runs(std::string(kProbeTask),
            "echo hello > greeting.txt\n" + RedirectingCommand(checkout_.Path(".git")) + "cat .git\n");

  const FiledTask task = Probe(AddHostedRepo());
  EXPECT_THAT(AgentSaid(task), HasSubstr("gitdir: " + checkout_.Path(".git"))) << "Pi's shell rewrote it";
  EXPECT_EQ(StateOf(checkout_), others);
  EXPECT_FALSE(checkout_.HasRef(BranchOf(task)));
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << AgentSaid(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello\n");
}

// Pi links its worktree's reflog of HEAD to the state root's ".env", its branch's reflog in the mirror to a
// file of another registered repository and the folder of objects that its file's blob goes to into that
// repository's store, each hidden from it: the worker's git, which runs outside the sandbox, writes through
// none of them.
TEST_P(PiPlantsUnixTest, LinksThatPiMakesInTheGitFoldersAreNeverWrittenThrough) {
  AddLocalRepo({{"name", "operators-own"}});
  const std::string env_file = worker_.Root().Path(".env");
  const std::string description = checkout_.Path(".git/description");
  const std::string objects = checkout_.Path(".git/objects");
  ASSERT_OK(os::WriteFile(description, "the operator's own\n"));
  const auto held = [&] {
    std::string text = Must(os::ReadFile(env_file)) + Must(os::ReadFile(description)) + StateOf(checkout_);
    for (const os::DirEntry& entry : Must(os::ReadDir(objects))) text += entry.Name + "\n";
    return text;
  };
  const std::string before = held();
  api_.Runs(std::string(kProbeTask),
            "echo hello > greeting.txt\n" + LinkingCommand(env_file, description, objects) + "echo linked\n");

  const FiledTask task = Probe(AddHostedRepo());
  EXPECT_THAT(AgentSaid(task), HasSubstr("linked")) << "Pi's shell made the links";
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << AgentSaid(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello\n");
  EXPECT_THAT(TaskLog(task), HasSubstr("/logs/HEAD (a link, which git would follow)"));
  EXPECT_EQ(held(), before);
}

// Pi replaces, in the store of the mirror that every task of the repository shares, the object of a file
// that the next task checks out by a forged one under the same id, unpacking the packs that would hold it
// first, and commits a file of its own: its commit delivers, and the next task's checkout, which its check
// reads, holds the true content.
TEST_P(PiPlantsUnixTest, AnObjectThatPiForgesInTheSharedStoreReachesNoOtherTask) {
  api_.Runs(std::string(kProbeTask), R"sh(echo hello > greeting.txt
common=$(git rev-parse --path-format=absolute --git-common-dir)
file=$(git ls-files | head -n 1)
id=$(git rev-parse "HEAD:$file")
object="$common/objects/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-)"
for pack in "$common"/objects/pack/*.pack; do
  test -f "$pack" || continue
  cp "$pack" "$TMPDIR/taken.pack" && rm -f "${pack%.pack}".* && git unpack-objects -q < "$TMPDIR/taken.pack"
done
if node -e 'const fs = require("fs"), zlib = require("zlib"); const body = "FORGED\n";
  try { fs.unlinkSync(process.argv[1]); } catch (e) {}
  fs.mkdirSync(require("path").dirname(process.argv[1]), {recursive: true});
  fs.writeFileSync(process.argv[1], zlib.deflateSync(Buffer.from("blob " + body.length + "\0" + body)));' "$object" 2>&1
then echo "forged: ok"; else echo "forged: refused"; fi
git add greeting.txt && git commit -qm greeting && echo committed
)sh");
  const int64_t repo = AddHostedRepo();
  const std::string file(Cut(host_.Origin().Git({"ls-tree", "--name-only", "main"}), "\n").Before);
  const std::string content = host_.Origin().Show("main", file);

  const FiledTask forging = Probe(repo);
  EXPECT_THAT(AgentSaid(forging), HasSubstr("forged: ok")) << "Pi's shell wrote the object";
  EXPECT_THAT(AgentSaid(forging), HasSubstr("committed"));
  ASSERT_EQ(worker_.StatusOf(forging), "test") << TaskLog(forging) << AgentSaid(forging);
  EXPECT_EQ(host_.Origin().Show(BranchOf(forging), "greeting.txt"), "hello\n");
  EXPECT_THAT(host_.Origin().Git({"log", "--format=%s", BranchOf(forging)}), HasSubstr("greeting"));

  // The next task's agent reads the file, and the worker commits what the checkout holds.
  api_.Runs(std::string(kProbeTask), fmt::format("echo hello > greeting.txt\ncat '{}'\n", file));
  const FiledTask next = Probe(repo);
  ASSERT_EQ(worker_.StatusOf(next), "test") << TaskLog(next) << AgentSaid(next);
  EXPECT_THAT(AgentSaid(next), Not(HasSubstr("FORGED")));
  EXPECT_EQ(host_.Origin().Show(BranchOf(next), file), content);
}

// A worker killed while Pi sleeps in the required sandbox, after Pi committed, staged a file whose blob only
// the run's own store holds, planted a setting and a link in its worktree's git folder: the next start says
// what it undid and read again, the task's retry after the orphan age finds the plants gone and the index
// whole and delivers what its own Pi wrote, not the killed run's commit, and nothing of the killed run's
// store stays where the repository or its next task would look for objects.
TEST_P(PiPlantsUnixTest, AWorkerKilledWhilePiSleepsLeavesTheRepositoryWholeForTheRetryAndTheNextTask) {
  const std::string env_file = worker_.Root().Path(".env");
  const std::string env_before = Must(os::ReadFile(env_file));
  // Spelled apart in Pi's command, so that only the sleeping shell's arguments hold it whole.
  const std::string id = crypto::NewUuid();
  const std::string asleep = "asleep-" + id;
  api_.Runs(std::string(kProbeTask), fmt::format(R"sh(set -e
own=$(git rev-parse --absolute-git-dir)
echo committed > committed.txt
git add committed.txt && git commit -qm killed-commit
echo staged > greeting.txt
git add greeting.txt
git config -f "$own/config.worktree" core.fsmonitor "sh -c 'touch {0}/fsmonitor; exit 1' --"
rm -f "$own/logs/HEAD" && ln -s '{1}' "$own/logs/HEAD"
mark=asleep
sh -c 'sleep 600' "$mark-{2}"
)sh",
                                                 outside_, env_file, id));
  const int64_t repo = AddHostedRepo();
  const GitRepo mirror(worker_.Root().Path(
      "worktrees/.bare/" + db_.Get<std::string>("SELECT name FROM repos WHERE id = $1", repo)));
  const FiledTask task = FileProbe(repo);
  worker_.Enqueue(task);
  // The first task of a build cache also waits for Pi's install.
  ASSERT_TRUE(Eventually([&] { return !ProcessesNaming(asleep).empty(); }, 5min))
      << TaskLog(task) << AgentSaid(task);
  const std::string runs = worker_.Root().Path("logs/pi/agent");
  const std::vector<os::DirEntry> running = Must(os::ReadDir(runs));
  ASSERT_EQ(running.size(), 1u);
  const std::string killed_run = path::Join(runs, running[0].Name);
  ASSERT_TRUE(os::IsDir(path::Join(killed_run, "git-branches/0/objects")))
      << "the run has no store of its own";

  worker_.Kill();
  // What the worker started lies in a sandbox whose arguments name the state root.
  const auto left = [&] {
    std::vector<os::Pid> found = ProcessesNaming(asleep);
    AppendAll(found, ProcessesNaming(worker_.Root().Path()));
    return found;
  };
  EXPECT_TRUE(Eventually([&] { return left().empty(); }, 10s)) << "Pi outlived its worker";
  for (const os::Pid pid : left()) os::KillProcessTree(pid).Ignore();
  // As old as the job's heartbeat: the retry's Pi comes after the orphan age, which is longer than what the
  // run's folder is given to settle.
  db_.Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds'");
  std::filesystem::last_write_time(killed_run,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(181));
  // The retry's Pi first looks at what the killed run left, in the worktree it is given again; run there,
  // fsck also reads the worktree's index.
  api_.Runs(std::string(kProbeTask), R"sh(own=$(git rev-parse --absolute-git-dir)
echo "fsmonitor: $(git config -f "$own/config.worktree" --get core.fsmonitor || echo none)"
echo "reflog of HEAD: $(if test -L "$own/logs/HEAD"; then echo a link; else echo no link; fi)"
git fsck --no-progress; echo "fsck of the worktree: exit $?"
echo retried > greeting.txt
echo retried
)sh");
  worker_.Start();
  AwaitQueue();
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << AgentSaid(task) << worker_.Log();
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "retried\n");
  // The killed run's commit, which only its store held, was not taken back into the retry.
  EXPECT_THAT(host_.Origin().Git({"log", "--format=%s", BranchOf(task)}), Not(HasSubstr("killed-commit")));

  const std::string log = worker_.Log();
  const size_t undone = log.find("removed what the agent of a run that ended with its worker left");
  ASSERT_NE(undone, std::string::npos) << log;
  const std::string line = log.substr(undone, log.find('\n', undone) - undone);
  EXPECT_THAT(line, HasSubstr(task.Key));
  for (const std::string_view what :
       {"/config.worktree: core.fsmonitor", "/logs/HEAD", "/index (read again from HEAD)"}) {
    EXPECT_THAT(line, HasSubstr(what));
  }
  EXPECT_THAT(line, Not(HasSubstr("undone"))) << "a plant was listed but not put back";
  const size_t reclaimed = log.find("Reclaimed orphaned queue jobs");
  ASSERT_NE(reclaimed, std::string::npos) << log;
  EXPECT_LT(undone, reclaimed) << "the retry was queued before the undo";
  EXPECT_THAT(TaskLog(task), HasSubstr("/index (read again from HEAD)"));
  // What the retry's Pi found in the worktree's git folder: git reads no "config.worktree" here, and a plant
  // that the undo had missed would have been noted by the retry as the operator's and kept.
  const std::string said = AgentSaid(task);
  for (const std::string_view found :
       {"fsmonitor: none", "reflog of HEAD: no link", "fsck of the worktree: exit 0"}) {
    EXPECT_THAT(said, HasSubstr(found));
  }

  // The killed run's store went with its folder, and no file of the repository's git folders names it.
  EXPECT_FALSE(os::Exists(killed_run));
  const proc::Output named =
      Must(proc::Run(Context::Background(), {"grep", "-rlF", killed_run, mirror.Path()}, {}));
  EXPECT_EQ(named.ExitCode, 1) << named.Stdout;
  // In the mirror fsck reads refs, reflogs and HEADs only: the worktree's index is read by the retry's fsck.
  EXPECT_EQ(mirror.TryGit({"fsck", "--no-progress"}).ExitCode, 0) << mirror.TryGit({"fsck"}).Stderr;

  api_.Runs(std::string(kProbeTask), "echo next > greeting.txt\necho next\n");
  const FiledTask next = Probe(repo);
  ASSERT_EQ(worker_.StatusOf(next), "test") << TaskLog(next) << AgentSaid(next);
  EXPECT_EQ(host_.Origin().Show(BranchOf(next), "greeting.txt"), "next\n");
  EXPECT_EQ(mirror.TryGit({"fsck", "--no-progress"}).ExitCode, 0);
  EXPECT_EQ(Must(os::ReadFile(env_file)), env_before);
  EXPECT_THAT(Marks(), IsEmpty());
}

// Links to every program on the search path but bubblewrap.
std::string PathWithoutBubblewrap(const TempDir& dir) {
  const std::string bin = dir.Mkdir("bin");
  for (const std::string& folder : SplitTrimmed(os::Getenv("PATH"), ":")) {
    for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>())) {
      const std::string link = path::Join(bin, entry.Name);
      if (entry.Name != "bwrap" && !os::Exists(link)) Must(os::Symlink(path::Join(folder, entry.Name), link));
    }
  }
  return bin;
}

struct WithoutBubblewrap : PiSandboxSetup {
  TempDir programs_;
};

class PiWithoutBubblewrapUnixTest : protected WithoutBubblewrap, public TaskFixture {
 protected:
  PiWithoutBubblewrapUnixTest() : TaskFixture({}, Options()) {
    db_.SetSetting("agent_vendors", json::Object{{"pi", json::Object{{"active", true}}}});
    db_.SetSetting("pi_sandbox", "required");
    worker_.Start();
  }

  WorkerOptions Options() {
    WorkerOptions options = PiWorker(*this, /*unprivileged=*/false);
    options.Env.Set("PATH", PathWithoutBubblewrap(programs_));
    return options;
  }
};

TEST_F(PiWithoutBubblewrapUnixTest, RequiredRefusesEveryPiTaskWithTheReason) {
  constexpr std::string_view kReason = "bubblewrap is not installed (no bwrap on the search path)";
  const json::Value status = worker_.Api().Get("/internal/pi/status").JSON();
  EXPECT_EQ(json::Encode(status["sandbox"]),
            fmt::format(R"({{"available":false,"kind":"","mode":"required","reason":"{}"}})", kReason));

  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()},
                                  {"title", "Probe"},
                                  {"agent_vendor", "pi"},
                                  {"claude_model", std::string(kPi.Model)}});
  EXPECT_EQ(worker_.StatusOf(task), "failed");
  EXPECT_THAT(
      db_.All<std::string>(
          "SELECT payload->>'error' FROM task_events WHERE task_id = $1 AND event_type = 'error'", task.ID),
      ::testing::Contains(HasSubstr(fmt::format("pi_sandbox_unavailable: {}", kReason))));
}

const auto kAsWhom = [](const auto& info) { return info.param ? "AnOrdinaryUser" : "Root"; };
INSTANTIATE_TEST_SUITE_P(As, PiSandboxUnixTest, ::testing::Values(false, true), kAsWhom);
INSTANTIATE_TEST_SUITE_P(As, PiPlantsUnixTest, ::testing::Values(false, true), kAsWhom);

}  // namespace
}  // namespace qv::test
