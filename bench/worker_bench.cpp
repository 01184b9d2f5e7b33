// Links: platform

// The built worker, seen from outside: whole tasks and its start. soak_bench has what it holds on to.
// Linux only.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "platform/queue/job.h"
#include "support/median.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::GitRepo;
using test::Median;
using test::Must;
using test::Script;

constexpr std::string_view kChangedFile = "src/p0/f0.py";
constexpr std::string_view kChange = "# One more line.\n";

double SecondsOf(auto work) {
  const Instant start = Clock::System().Steady();
  work();
  return Seconds(Clock::System().Steady() - start);
}

// A worker whose agent adds one line and is done, and hosted repositories without checks. Each has had one
// task, so its mirror exists.
class Workshop {
 public:
  Workshop(int concurrency, int repositories)
      : worker_({.Settings = {{"WORKER_CONCURRENCY", std::to_string(concurrency)},
                              {"GIT_USER_NAME", "Agent"},
                              {"GIT_USER_EMAIL", "agent@example.test"}}}),
        listener_(Must(db::Conn::Connect(ctx_, worker_.DB().Pool().Config()))) {
    Must(listener_.Listen(ctx_, queue::kChannel));
    worker_.Agent()
        .Always({.Contains = "Retrieved context"}, Script().Append(kChangedFile, kChange).ClaudeSucceeds())
        .Always(Script().ClaudeSucceeds());
    for (int i = 0; i < repositories; ++i) {
      origins_.push_back(GitRepo::CreateServiceRemote(200));
      repo_ids_.push_back(
          worker_.DB().InsertRepo({{"provider", "gitea"}, {"clone_url", origins_.back().Path()}}));
    }
    Run(repositories);
  }

  const test::Worker& Worker() const { return worker_; }

  // Deals tasks out over the repositories and gives the seconds from their enqueueing to the last job's end.
  double Run(int tasks) {
    for (int i = 0; i < tasks; ++i) File();
    const double seconds = SecondsOf([&] {
      EnqueueFiled();
      while (worker_.DB().Count("pgqueuer") > 0) Must(listener_.WaitForNotification(ctx_.WithTimeout(1min)));
    });
    CheckDelivered();
    return seconds;
  }

 private:
  void File() {
    worker_.DB().InsertTask({{"repo_id", repo_ids_[filed_++ % repo_ids_.size()]},
                             {"git_flow", "commit"},
                             {"claude_mode", "max"},
                             {"status", "pending"}});
  }

  void EnqueueFiled() const {
    worker_.DB().Exec(R"(
        WITH filed AS (
          UPDATE tasks SET status = 'queued', queue_job_id = nextval(pg_get_serial_sequence('pgqueuer', 'id'))
          WHERE status = 'pending' RETURNING id, queue_job_id)
        INSERT INTO pgqueuer (id, priority, status, entrypoint, payload)
        SELECT queue_job_id::int, 0, 'queued', $1,
               convert_to(format('{"taskId":%s,"claudeMode":"max"}', id), 'UTF8') FROM filed)",
                      queue::kEntrypoint);
  }

  void CheckDelivered() const {
    int64_t commits = 0;
    for (const GitRepo& origin : origins_) commits += std::ssize(origin.Subjects("main")) - 1;
    if (commits != filed_ || worker_.DB().Count("task_runs WHERE status = 'success'") != filed_) {
      throw std::runtime_error(fmt::format("{} tasks gave {} commits", filed_, commits));
    }
  }

  const Context ctx_ = Context::Background();
  std::vector<GitRepo> origins_;
  std::vector<int64_t> repo_ids_;
  int64_t filed_ = 0;
  test::Worker worker_;
  db::Conn listener_;
};

// The same change, delivered with the fewest commands that do it in a worktree of its own.
class PlainGit {
 public:
  PlainGit() { origin_.Git({"clone", "--bare", origin_.Path(), mirror_.Path()}); }

  double Run() {
    const std::string branch = fmt::format("task-{}", ++runs_);
    const GitRepo worktree(dir_.Path(branch));
    return SecondsOf([&] {
      mirror_.Git({"fetch", "origin", "+main:main"});
      mirror_.Git({"worktree", "add", "-b", branch, worktree.Path(), "main"});
      worktree.Write(kChangedFile, worktree.Read(kChangedFile).append(kChange));
      worktree.Git({"add", "-A"});
      worktree.Git({"commit", "-m", branch});
      worktree.Git({"push", "origin", "HEAD:main"});
      mirror_.Git({"worktree", "remove", worktree.Path()});
    });
  }

 private:
  const GitRepo origin_ = GitRepo::CreateServiceRemote(200);
  const test::TempDir dir_;
  const GitRepo mirror_{dir_.Path("mirror.git")};
  int runs_ = 0;
};

// The two take turns, so that a change in the machine's load falls on both.
void WholeTask(benchmark::State& state) {
  Workshop workshop(1, 1);
  PlainGit plain;
  std::vector<double> by_worker;
  std::vector<double> by_git;
  for (auto _ : state) {
    by_git.push_back(plain.Run());
    by_worker.push_back(workshop.Run(1));
    state.SetIterationTime(by_worker.back());
  }
  state.counters["median_ms"] = Median(by_worker) * 1e3;
  state.counters["plain_git_ms"] = Median(by_git) * 1e3;
}
BENCHMARK(WholeTask)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

// The argument is the concurrency.
void SixtyFourTasks(benchmark::State& state) {
  Workshop workshop(static_cast<int>(state.range(0)), 8);
  for (auto _ : state) state.SetIterationTime(workshop.Run(64));
}
BENCHMARK(SixtyFourTasks)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Asks more often than Worker::Start does, which would add up to 10 ms.
void AwaitReady(const test::Worker& worker) {
  const httpx::Client client(15s);
  const httpx::Request ready = httpx::Get(worker.Api().URL("/ready"));
  while (worker.Process().Running()) {
    if (const auto answer = client.Do(Context::Background(), ready); answer && answer->OK()) return;
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("the worker did not come up");
}

void StartToReady(benchmark::State& state) {
  test::Worker worker;
  std::vector<double> seconds;
  for (auto _ : state) {
    worker.Stop();
    seconds.push_back(SecondsOf([&] {
      worker.Launch();
      AwaitReady(worker);
    }));
    state.SetIterationTime(seconds.back());
  }
  state.counters["median_ms"] = Median(seconds) * 1e3;
}
BENCHMARK(StartToReady)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
