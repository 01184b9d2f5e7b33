#include "support/worker.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "os/elevation.h"
#include "os/system.h"
#include "platform/envfile/envfile.h"
#include "platform/proc/proc.h"
#include "support/accounts.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"

namespace qv::test {
namespace {

std::string LoopbackURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// A port is free when FreePort picks it, but another program may bind it before the server does: the
// likelier, the busier the machine and the slower the build. A server that lost its port that way starts
// again on another.
constexpr int kPortTries = 3;

// Whether the server came up. False when it ended first.
bool Serves(const Daemon& server, const std::string& url) {
  const auto answers = [&] {
    const auto response = httpx::Client(15s).Do(Context::Background(), httpx::Get(url));
    return response && response->OK();
  };
  // The wait also ends when the server dies, so a failed start is noticed at once and not after
  // the full timeout. The second Running check then tells the two endings apart.
  return Eventually([&] { return !server.Running() || answers(); }) && server.Running();
}

[[noreturn]] void NeverCameUp(const Daemon& server, const std::string& url) {
  throw std::runtime_error(fmt::format("{} did not come up:\n{}", url, server.Output()));
}

void AwaitServing(const Daemon& server, const std::string& url) {
  if (!Serves(server, url)) NeverCameUp(server, url);
}

// What each says on its way out when it could not listen on its port.
constexpr std::string_view kWorkerLostItsPort = "fatal: listen tcp ";
constexpr std::string_view kWebLostItsPort = " is in use; choose another WEB_PORT";

// Whether the server ended for want of its port and may try another: not if the test chose that port.
bool MayMove(const Daemon& server, std::string_view complaint, int tries, const config::Values& settings,
             std::string_view setting) {
  // Tries count from 1, so with kPortTries at 3 a server may move after its first and second
  // failure, and the third is final. A server that still runs but does not answer has not lost its
  // port, and stays where it is.
  return tries < kPortTries && !settings.contains(setting) && !server.Running() &&
         server.Output().contains(complaint);
}

json::Value Accepted(const ApiResponse& response) {
  if (response.Status >= 300) throw std::runtime_error("the stand-in answered " + response.Refusal());
  return response.JSON();
}

std::string BodyOf(json::Object defaults, const json::Object& fields) {
  defaults.Merge(fields);
  return json::Encode(defaults);
}

// Without elevation there is no other account to switch to, so Unprivileged then changes nothing.
bool RunsAsOther(const WorkerOptions& options) { return options.Unprivileged && os::IsElevated(); }

}  // namespace

// A shared database wins over WithDatabase, because db_ already points to it here. Otherwise
// own_db_ holds the new one, and db_ points into it.
Worker::Worker(WorkerOptions options) : options_(std::move(options)) {
  if (db_ == nullptr && options_.WithDatabase) db_ = &own_db_.emplace();
  Configure({{"DATABASE_URL", db_ != nullptr ? db_->URL() : ""},
             {"INTERNAL_API_TOKEN", std::string(kToken)},
             {"WORKER_PORT", std::to_string(port_)},
             {"WEB_PORT", std::to_string(web_port_)},
             {"GIT_USER_NAME", "Agent"},
             {"GIT_USER_EMAIL", "agent@example.test"},
             // Nothing may reach beyond this machine.
             {"AGENT_CLI_AUTO_INSTALL", "false"},
             {"TELEGRAM_API_BASE", UnreachableURL()},
             {"UPDATE_MANIFEST_URL", UnreachableURL()}});
  // Written second, so that the test's values replace the defaults above.
  Configure(options_.Settings);

  if (options_.WithWeb) LaunchWeb();
  if (options_.Start) Start();
  if (web_) AwaitWeb();
}

// Members are destroyed after this body, so both logs can still be read here. The processes are
// declared last and therefore go first, before the database and the folders they use.
Worker::~Worker() {
  if (!::testing::Test::HasFailure() && std::uncaught_exceptions() == 0) return;
  if (worker_) std::cerr << "--- the worker's log\n" << worker_->Output();
  if (web_) std::cerr << "--- the stand-in's log\n" << web_->Output();
}

std::unique_ptr<Daemon> Worker::Spawn(std::vector<std::string> argv) const {
  proc::Env env = proc::Env::Current();
  // The scripted agent's folder goes in front, so its programs are found before installed ones of
  // the same name.
  if (options_.ScriptedAgent) env.Set("PATH", agent_.Dir() + (os::kWindows ? ";" : ":") + env.Get("PATH"));
  env.Set(os::kWindows ? "USERPROFILE" : "HOME", home_.Path());
  env.Set("QUORVANTELISK_ROOT", root_.Path());
  env.Unset("QUORVANTELISK_ENV_FILE");
  // The test's own temporary folder is not the other user's to write in.
  if (RunsAsOther(options_)) env.Set("TMPDIR", home_.Path("tmp"));
  if (options_.WithPresets) env.Set("PRESET_SKILLS_DIR", SourcePath("share/skills/presets"));
  // Applied last, so a test can override whatever is set above.
  env.SetAll(options_.Env);
  return std::make_unique<Daemon>(
      os::Command{.Argv = std::move(argv), .WorkDir = root_.Path(), .Env = Must(env.Entries())});
}

void Worker::Launch() {
  // Assigning the new Daemon alone would start it while the old one still existed. The reset lets
  // go of the old one first.
  worker_.reset();
  std::vector<std::string> argv{ProgramPath("quorvantelisk-worker")};
  if (RunsAsOther(options_)) {
    home_.Mkdir("tmp");
    // Repeated at each launch, since the test may have written files as root in between. The tmp
    // folder is made beforehand so that it changes hands with the rest of the home.
    GiveToWorker(root_.Path());
    GiveToWorker(home_.Path());
    if (options_.ScriptedAgent) agent_.OpenToAll();
    // An unprivileged worker runs as the tests' PostgreSQL does.
    const std::vector<std::string> as_user = AsAccount(kOrdinaryUser);
    argv.insert(argv.begin(), as_user.begin(), as_user.end());
  }
  worker_ = Spawn(std::move(argv));
}

void Worker::GiveToWorker(const std::string& folder) const {
  if (!RunsAsOther(options_)) return;
  Must(proc::Run(
      Context::Background(),
      {SystemTool("chown"), "-R", fmt::format("{}:{}", kOrdinaryUser.User, kOrdinaryUser.Group), folder}));
}

void Worker::Start() {
  for (int tries = 1;; ++tries) {
    // Built anew on each pass, because port_ may have changed in the last one.
    const std::string url = Api().URL(db_ != nullptr ? "/ready" : "/health");
    Launch();
    if (Serves(*worker_, url)) return;
    if (!MayMove(*worker_, kWorkerLostItsPort, tries, options_.Settings, "WORKER_PORT")) {
      NeverCameUp(*worker_, url);
    }
    port_ = FreePort();
    Configure({{"WORKER_PORT", std::to_string(port_)}});
    // The stand-in reads the worker's port when it starts.
    if (web_) {
      LaunchWeb();
      AwaitServing(*web_, Web().URL("/api/version"));
    }
  }
}

void Worker::LaunchWeb() {
  web_.reset();
  web_ = Spawn({"node", SourcePath("apps/web/server.js")});
}

// Expects LaunchWeb to have been called: each pass judges the process already there, and launches
// another only after moving the port.
void Worker::AwaitWeb() {
  for (int tries = 1;; ++tries) {
    const std::string url = Web().URL("/api/version");
    if (Serves(*web_, url)) return;
    if (!MayMove(*web_, kWebLostItsPort, tries, options_.Settings, "WEB_PORT")) NeverCameUp(*web_, url);
    web_port_ = FreePort();
    Configure({{"WEB_PORT", std::to_string(web_port_)}});
    LaunchWeb();
    // The worker reads the stand-in's port when it starts.
    if (worker_ && worker_->Running()) Restart();
  }
}

int Worker::Stop() {
  Process().Signal("TERM");
  return Wait();
}

int Worker::Kill() {
  Process().Signal("KILL");
  return Wait();
}

void Worker::Restart() {
  // A wrong exit code fails the test but does not stop it, so the worker starts again regardless.
  // The log is taken before Start replaces the process.
  EXPECT_EQ(Stop(), 0) << Log();
  Start();
}

const Daemon& Worker::Process() const {
  if (!worker_) throw std::runtime_error("the worker has not been started");
  return *worker_;
}

const Daemon& Worker::WebProcess() const {
  if (!web_) throw std::runtime_error("the worker has no stand-in");
  return *web_;
}

const Database& Worker::DB() const {
  if (db_ == nullptr) throw std::runtime_error("the worker has no database");
  return *db_;
}

ApiClient Worker::Api() const { return ApiClient(LoopbackURL(port_), std::string(kToken)); }

ApiClient Worker::Web() const { return ApiClient(LoopbackURL(web_port_), std::string(kToken)); }

// Callers may pass a single key, as Start does with WORKER_PORT, and count on the other keys
// staying in the file.
void Worker::Configure(const config::Values& settings) const {
  if (!settings.empty()) Must(envfile::Write(root_.Path(".env"), settings));
}

void Worker::AwaitLog(std::string_view text) const {
  if (!Eventually([&] { return Log().contains(text); })) {
    throw std::runtime_error(fmt::format("the worker never logged {}", text));
  }
}

int64_t Worker::AddRepo(const GitRepo& repo, const json::Object& fields) const {
  // The random suffix keeps the names of several repositories in one test apart.
  const json::Object local{
      {"name", "repo-" + crypto::RandomHex(4)}, {"provider", "local"}, {"gitea_url", repo.Path()}};
  return Accepted(Web().Post("/api/repos", BodyOf(local, fields)))["id"].Int();
}

FiledTask Worker::FileTask(const json::Object& fields) const {
  const json::Value task = Accepted(Web().Post("/api/tasks", BodyOf({{"title", "A task"}}, fields)));
  return {.ID = task["id"].Int(), .Key = task["task_key"].String()};
}

void Worker::Enqueue(const FiledTask& task) const {
  Accepted(Web().Post(fmt::format("/api/tasks/{}/enqueue", task.ID)));
}

FiledTask Worker::Submit(const json::Object& fields) const {
  const FiledTask task = FileTask(fields);
  Enqueue(task);
  return task;
}

std::string Worker::StatusOf(const FiledTask& task) const {
  return DB().Get<std::string>("SELECT status FROM tasks WHERE id = $1", task.ID);
}

void Worker::RunJob(std::string_view name, bool to_end) const {
  struct Run {
    bool Running = false;
    std::string Began;  // Of the last run, empty before the first.
  };
  const auto last = [&] {
    const json::Value jobs = Api().Get("/internal/jobs").JSON();
    for (const json::Value& job : jobs.Items()) {
      if (job["name"].String() != name) continue;
      // A job that has never run has no string here. Its empty Began then differs from the time of
      // any first run.
      const json::Value& began = job["prev_time"];
      return Run{.Running = job["is_running"].Bool(), .Began = began.IsString() ? began.String() : ""};
    }
    throw std::runtime_error(fmt::format("the worker has no job {}", name));
  };
  Run before;
  // The predicate stores each snapshot in `before`, so when the wait succeeds it holds the idle
  // state that the new run is compared with.
  if (!Eventually([&] { return !(before = last()).Running; })) {
    throw std::runtime_error(fmt::format("the job {} does not end", name));
  }
  const ApiResponse ran =
      Api().Post("/internal/jobs/run", json::Encode(json::Object{{"name", std::string(name)}}));
  if (ran.Status != 200) throw std::runtime_error(fmt::format("running the job {}: {}", name, ran.Body));
  // A run that began after `before` began after this call, whether it is the one asked for or a scheduled
  // one that absorbed the request.
  if (!Eventually([&] {
        const Run now = last();
        // If `before` began at 10:00, a poll that still shows 10:00 keeps waiting. One that shows
        // 10:05 and running is enough without to_end; with it, the wait goes on until the job is
        // idle.
        return now.Began != before.Began && (!to_end || !now.Running);
      })) {
    throw std::runtime_error(fmt::format("the job {} did not run to {}", name, to_end ? "its end" : "begin"));
  }
}

void Worker::AwaitStatus(const FiledTask& task, std::string_view status) const {
  // The status is sampled, so one that the task holds only briefly can be missed. Wait for a
  // status in which the task comes to rest.
  if (!Eventually([&] { return StatusOf(task) == status; })) {
    throw std::runtime_error(fmt::format("{} is {}, not {}", task.Key, StatusOf(task), status));
  }
}

}  // namespace qv::test
