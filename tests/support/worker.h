#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/config/config.h"
#include "platform/proc/env.h"
#include "support/api_client.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/git_repo.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace qv::test {

struct WorkerOptions {
  // A fresh database of its own, unless `Shared` names one.
  bool WithDatabase = true;
  const Database* Shared = nullptr;

  // Also runs the dashboard's stand-in, which the task helpers need. For UnixTest suites only.
  bool WithWeb = false;
  // Offers the skills that ship in share/skills/presets, such as task-verify.
  bool WithPresets = false;

  // Goes into the .env file, over what the fixture puts there. An empty value unsets the key.
  config::Values Settings;

  // Added to the process environment.
  proc::Env Env;

  // Off for a test that prepares more, or expects the start to fail.
  bool Start = true;

  // Off for a test of the real agent programs, which the worker then finds or installs itself.
  bool ScriptedAgent = true;
  // Runs the worker as an ordinary user when the test runs as root, since some agent programs refuse to work
  // unattended for root. The worker's folders become that user's; GiveToWorker hands it others.
  bool Unprivileged = false;
};

struct FiledTask {
  int64_t ID = 0;
  std::string Key;
};

// The built worker as a child process, with a state root, a home, a token and ports of its own, and the
// scripted agent on its PATH. For the suites in tests/e2e. A failure throws, and a failed test shows the
// logs.
//
//   test::Worker worker({.WithWeb = true});
//   worker.Agent().Always(Script().Write("a.txt", "hi").ClaudeSucceeds());
//   const FiledTask task = worker.Submit({{"repo_id", worker.AddRepo(repo)}, {"title", "Say hi"}});
//   worker.AwaitStatus(task, "test");
class Worker {
 public:
  static constexpr std::string_view kToken = "e2e-test-token";

  explicit Worker(WorkerOptions options = {});
  ~Worker();

  // Launch only starts the process. Start also waits for /ready, or without a database for /health.
  void Launch();
  void Start();

  // These return the exit code. Stop sends SIGTERM or Ctrl-C; Kill ends the worker by force, as a crash
  // would.
  int Stop();
  int Kill();
  int Wait() const { return Process().Wait(); }

  // Stop and Start, with the same state, and the same ports unless another program took one meanwhile.
  void Restart();

  const Daemon& Process() const;
  // The dashboard's stand-in, with WithWeb.
  const Daemon& WebProcess() const;
  int Port() const { return port_; }
  int WebPort() const { return web_port_; }
  const TempDir& Root() const { return root_; }
  // The home of the worker and of the agents that it starts.
  const TempDir& Home() const { return home_; }
  const Database& DB() const;
  ScriptedAgent& Agent() { return agent_; }

  // Clients that send kToken.
  ApiClient Api() const;
  ApiClient Web() const;

  // Makes a folder and all in it the worker's own, when it runs as another user.
  void GiveToWorker(const std::string& folder) const;

  // Changes the .env file, for the next start.
  void Configure(const config::Values& settings) const;

  // The log since the last start, and a wait until it holds `text`.
  std::string Log() const { return Process().Output(); }
  void AwaitLog(std::string_view text) const;

  // Through the stand-in. `fields` add to or replace those of a local repository, or of a task's title.
  int64_t AddRepo(const GitRepo& repo, const json::Object& fields = {}) const;
  FiledTask FileTask(const json::Object& fields) const;
  void Enqueue(const FiledTask& task) const;
  FiledTask Submit(const json::Object& fields) const;  // FileTask and Enqueue.

  std::string StatusOf(const FiledTask& task) const;
  void AwaitStatus(const FiledTask& task, std::string_view status) const;

  // Has the named scheduled job run once more, beginning after this call, and returns once that run has
  // begun, or with `to_end` once it has ended. The worker lets a run under way absorb a request for another,
  // so the request waits for it to end first.
  void RunJob(std::string_view name, bool to_end = true) const;

 private:
  std::unique_ptr<Daemon> Spawn(std::vector<std::string> argv) const;
  void LaunchWeb();
  void AwaitWeb();

  const WorkerOptions options_;
  // Each is replaced if another program takes it before its server starts.
  int port_ = FreePort();
  int web_port_ = FreePort();
  TempDir root_;
  TempDir home_;
  ScriptedAgent agent_;
  std::optional<Database> own_db_;
  const Database* db_ = options_.Shared;
  std::unique_ptr<Daemon> web_;
  std::unique_ptr<Daemon> worker_;
};

}  // namespace qv::test
