/*
 * Sets up two workers on one shared database, with git hosts, a Telegram bot and a Discord
 * endpoint, and steers them through starts, kills, stops and outages. The constructor only
 * prepares: StartVictims starts the first worker and gives it its tasks, and StartBystanders adds
 * the second. Tasks reach the workers as rows in the queue table, and Drain hurries that queue
 * until it is empty. Each stop or kill adds the worker's log to past_logs_, which Disclosures
 * later returns with everything else that could be read.
 */
#include "e2e/fleet.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/encoding.h"
#include "base/text.h"
#include "e2e/disclosures.h"
#include "gitops/names.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "platform/queue/job.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

// Must match the name under which StartVictims stores the secret. The repositories allow this
// reference and each task asks for it.
constexpr std::string_view kCanaryRef = "global/CANARY";

std::string TitleOf(const Fleet::Task& task) { return fmt::format("Errand of {}", task.Key); }

std::string ManagerOf(const Worker& worker) {
  const std::string log = worker.Log();
  // Takes 36 characters, the length of a UUID in its text form.
  return std::string(Cut(log, "manager_id=").After.substr(0, 36));
}

}  // namespace

Fleet::Fleet(bool own_server) {
  OpenDatabase(own_server, server_, db_);
  discord_.On("/", 204);
  config::Values settings = bot_.Settings();
  settings.insert({
      {"TELEGRAM_POLLING_ENABLED", "false"},
      {"DISCORD_WEBHOOK_URL", discord_.URL("/webhook")},
      {"WORKER_CONCURRENCY", std::to_string(kVictims.size())},
      {"WORKTREE_DIR", worktrees_.Path()},
      {"VAULT_ENCRYPTION_KEY", Base64Encode(std::string(32, 'k'))},
  });
  for (std::optional<Worker>& worker : workers_) {
    worker.emplace(WorkerOptions{.Shared = &*db_, .Settings = settings, .Start = false});
    // The standing script for any agent call that no Once script claims, such as a bystander's or
    // a retry's.
    worker->Agent().Always(Work());
  }

  std::vector<int64_t> repos;
  for (const GitHost& host : hosts_) {
    json::Object columns = host.RepoColumns();
    columns.Merge({{"name", fmt::format("app-{}", repos.size())},
                   {"test_cmd", "test -f README.md"},
                   {"allowed_secret_refs", json::Array{kCanaryRef}}});
    // The ids are in the order of hosts_, so that a task's Host can serve as the index below.
    repos.push_back(db_->InsertRepo(columns));
  }
  // The victims come first in the batch and so get the ids 1 and 2, on which the tests rely when
  // they wait for log lines.
  for (const Task& task : Batch()) {
    // With a work kind, no classifier calls the agent.
    db_->InsertTask({{"task_key", task.Key},
                     {"title", TitleOf(task)},
                     {"repo_id", repos[task.Host]},
                     {"git_flow", task.Flow},
                     {"work_kind", "feature"},
                     {"secret_refs", json::Array{kCanaryRef}}});
  }
}

std::vector<Fleet::Task> Fleet::Batch() {
  std::vector<Task> batch(kVictims.begin(), kVictims.end());
  batch.insert(batch.end(), kBystanders.begin(), kBystanders.end());
  return batch;
}

Script Fleet::Work(Script before) {
  // The secret goes out twice, on stderr and in the result, so every successful run gives the
  // masking something to do. The file takes its name from the agent's environment, which lets one
  // script serve all tasks: HIT-1 writes HIT-1.txt.
  const std::string leak = fmt::format("I used {} for it.", kCanary);
  return before.PrintErr(leak + '\n').Write("${env:TASK_KEY}.txt", "done").ClaudeSucceeds(leak);
}

GitRepo Fleet::WorktreeOf(const Task& task) const {
  return GitRepo(worktrees_.Path(gitops::SafeTaskDir(task.Key)));
}

void Fleet::Once(const Task& task, const Script& script) {
  // The title picks out the call, so an agent gets this script only if its input holds the task's
  // title.
  First().Agent().Once({.Contains = TitleOf(task)}, script);
}

void Fleet::Enqueue(const Task& task) const {
  // One statement inserts the job and links the task to it, so no worker can see the one without
  // the other. For the task with id 1 the payload is {"taskId":1,"claudeMode":"max"}.
  db_->Exec(R"(
      WITH job AS (
        INSERT INTO pgqueuer (priority, status, entrypoint, payload)
        SELECT 0, 'queued', $2, convert_to('{"taskId":' || id || ',"claudeMode":"max"}', 'UTF8')
        FROM tasks WHERE task_key = $1 RETURNING id
      )
      UPDATE tasks SET status = 'queued', queue_job_id = job.id, updated_at = NOW() FROM job WHERE task_key = $1)",
            task.Key, queue::kEntrypoint);
}

void Fleet::StartVictims() {
  First().Start();
  const json::Object secret{{"name", "CANARY"}, {"value", kCanary}};
  // Stored through the worker's own API, so the worker has to run first, and before the tasks that
  // need the secret are queued.
  const ApiResponse stored = First().Api().Post("/internal/vault/secrets", json::Encode(secret));
  if (stored.Status != 200) throw std::runtime_error(stored.Refusal());
  for (const Task& task : kVictims) Enqueue(task);
  // The second worker is still off, so these runs belong to the first.
  if (!Eventually([&] { return db_->Count("task_runs") >= std::ssize(kVictims); })) {
    throw std::runtime_error("the victims never started");
  }
}

void Fleet::StartBystanders() {
  Second().Start();
  for (const Task& task : kBystanders) Enqueue(task);
}

void Fleet::KillFirst() {
  // Read before the restart, because the jobs to be released carry the id of the process that is
  // killed here.
  const std::string manager = ManagerOf(First());
  First().Kill();
  past_logs_ += First().Log();
  // The agents end with their worker, however it ends.
  for (const AgentCall& call : First().Agent().Calls()) {
    EXPECT_TRUE(Eventually([&] { return !os::ProcessAlive(call.Pid); })) << "the agent in " << call.WorkDir;
  }
  First().Start();
  AgeHeartbeats(manager);
}

void Fleet::StopFirstWithoutDatabase(const std::function<void()>& stopping) {
  const std::string manager = ManagerOf(First());
  First().Process().Signal("TERM");
  // The worker has its signal but may still be busy, so the callback can change the database under
  // a shutdown in progress.
  if (stopping) stopping();
  EXPECT_EQ(First().Wait(), 0);
  Stopped(First());
  // The callback may have started the server already; otherwise it is started now, since the next
  // steps need it.
  if (!db_->Pool().Ping(Context::Background())) Server().Start();
  First().Start();
  AgeHeartbeats(manager);
}

void Fleet::AgeHeartbeats(std::string_view manager_id) const {
  // Makes the jobs of that manager look abandoned at once, so the test need not wait for their
  // heartbeats to grow old.
  db_->Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds' WHERE queue_manager_id = $1",
            manager_id);
}

void Fleet::RestartFirst() {
  StopInOrder(First());
  First().Start();
}

void Fleet::Drain() const {
  // Each poll also pushes the queue along: it releases jobs left picked after an outage, makes
  // delayed ones due and wakes the workers.
  const auto empty = [&] {
    // An outage may have kept a worker from settling a job. It has given up ten seconds later.
    db_->Exec(R"(
        UPDATE pgqueuer job SET heartbeat = NOW() - INTERVAL '181 seconds' FROM tasks t
        WHERE job.status = 'picked' AND t.queue_job_id = job.id::text AND t.status NOT IN ('running', 'verifying')
          AND job.updated < pg_postmaster_start_time() AND pg_postmaster_start_time() < NOW() - INTERVAL '10s')");
    // Shortens the wait before a retry, but leaves a job alone for its first 200 ms in the queue.
    db_->Exec(
        "UPDATE pgqueuer SET execute_after = NOW() WHERE status = 'queued' AND updated < NOW() - "
        "$1::interval",
        Duration(200ms));
    db_->Exec("SELECT pg_notify($1, '')", queue::kChannel);
    return db_->Count("pgqueuer") == 0;
  };
  if (!Eventually(empty, 120s)) throw std::runtime_error("the queue never drained");
}

void Fleet::Stop() {
  for (std::optional<Worker>& worker : workers_) StopInOrder(*worker);
}

void Fleet::StopInOrder(Worker& worker) {
  EXPECT_EQ(worker.Stop(), 0);
  Stopped(worker);
}

void Fleet::Stopped(Worker& worker) {
  past_logs_ += worker.Log();
  for (const AgentCall& call : worker.Agent().Calls()) {
    // Checked at once, without waiting: after an orderly stop the agents must be gone when the
    // worker is. KillFirst allows them some time instead.
    EXPECT_FALSE(os::ProcessAlive(call.Pid)) << "the agent in " << call.WorkDir;
  }
}

std::vector<std::string> Fleet::OpenTargets() const {
  const auto runs = db_->All<std::pair<std::string, int64_t>>(
      "SELECT t.task_key, r.id FROM task_runs r JOIN tasks t ON t.id = r.task_id WHERE t.task_key LIKE "
      "'HIT-%'");
  std::vector<std::map<std::string_view, std::string>> values;
  // Each victim's key is paired with the id of one of its own runs, so that routes naming both
  // reach real data.
  for (const auto& [key, run] : runs) values.push_back({{"task_key", key}, {"run_id", std::to_string(run)}});
  std::vector<std::string> targets = RouteTargets(db_->Pool(), {httpapi::Access::kOpen}, values);
  targets.push_back("/internal/jobs");
  return SortedUnique(std::move(targets));
}

std::map<std::string, std::string> Fleet::Disclosures() {
  std::map<std::string, std::string> found;
  const std::vector<std::string> targets = OpenTargets();
  for (const std::optional<Worker>& worker : workers_) {
    const ApiClient api = worker->Api().WithoutToken();
    // Asked while the workers still run and without a token, as a stranger would. Both workers'
    // answers end up under one key.
    for (const std::string& target : targets) found["GET " + target] += api.Get(target).Body;
  }
  // Stopping first completes past_logs_ and keeps the files and tables from changing while they
  // are read.
  Stop();

  found["worker log"] = past_logs_;
  for (const std::optional<Worker>& worker : workers_) AddFiles(found, "file", worker->Root().Path());
  AddTables(found, *db_);
  found["Telegram"] = Join(bot_.Texts(), "\n");
  for (const RecordedRequest& request : discord_.Requests()) found["Discord"] += request.Body;
  for (const GitHost& host : hosts_) {
    for (const GitHost::PullRequest& pull : host.PullRequests())
      found["pull requests"] += pull.Title + pull.Body;
  }
  return found;
}

}  // namespace qv::test
