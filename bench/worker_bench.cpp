// Links: platform

// The built worker, seen from outside: whole tasks and its start. soak_bench has what it holds on to.
// Linux only.

#include <cstdint>
#include <deque>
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

// Workers on one database whose agent takes `work` and then adds one line, and hosted repositories without
// checks. Each repository has had one task, so a mirror exists.
class Workshop {
 public:
  // With `local`, the repositories are the operator's own checkouts, of which the worker takes the
  // folder.
  Workshop(int concurrency, int repositories, int workers = 1, Duration work = 0s, bool local = false)
      : local_(local),
        listener_(Must(db::Conn::Connect(ctx_, Start(concurrency, workers, work).DB().Pool().Config()))) {
    Must(listener_.Listen(ctx_, queue::kChannel));
    for (int i = 0; i < repositories; ++i) {
      origins_.push_back(GitRepo::CreateServiceRemote(200));
      if (local) origins_.push_back(origins_.back().Clone());
      repo_ids_.push_back(Worker().DB().InsertRepo(
          local ? json::Object{{"provider", "local"}, {"gitea_url", origins_.back().Path()}}
                : json::Object{{"provider", "gitea"}, {"clone_url", origins_.back().Path()}}));
    }
    Run(repositories);
  }

  const test::Worker& Worker() const { return workers_.front(); }

  // Deals tasks out over the repositories and gives the seconds from their enqueueing to the last job's end.
  double Run(int tasks) {
    for (int i = 0; i < tasks; ++i) File();
    since_ = Worker().DB().Get<std::string>("SELECT NOW()::text");
    const double seconds = SecondsOf([&] {
      EnqueueFiled();
      while (Worker().DB().Count("pgqueuer") > 0) Must(listener_.WaitForNotification(ctx_.WithTimeout(1min)));
    });
    CheckDelivered();
    return seconds;
  }

  // Of the last Run, among the tasks that were already waiting for their repository when the job before
  // them there ended, after which its lock is free: the longest time from that end to their claim, and to the
  // start of their run.
  struct Waits {
    double ToClaim = 0;
    double ToStart = 0;
  };
  Waits LongestWaitsAfterRelease() const {
    const auto [to_claim, to_start] = Worker().DB().Get<std::pair<double, double>>(R"(
        WITH runs AS (
          SELECT r.task_id, t.repo_id, t.queue_job_id::bigint AS job, r.started_at, (
                   SELECT MAX(log.created) FROM pgqueuer_log log
                   WHERE log.job_id = t.queue_job_id::bigint AND log.status <> 'picked') AS ended
          FROM task_runs r JOIN tasks t ON t.id = r.task_id WHERE r.started_at > $1::timestamptz
        ), turns AS (
          SELECT next.task_id, next.job, next.started_at, (
                   SELECT MAX(before.ended) FROM runs before
                   WHERE before.repo_id = next.repo_id AND before.started_at < next.started_at) AS freed
          FROM runs next
        ), waits AS (
          SELECT started_at - freed AS to_start, (
                   SELECT MIN(log.created) FROM pgqueuer_log log
                   WHERE log.job_id = turns.job AND log.status = 'picked' AND log.created > freed) - freed AS to_claim
          FROM turns
          WHERE EXISTS (SELECT 1 FROM task_events e WHERE e.task_id = turns.task_id
                          AND e.event_type = 'task_deferred' AND e.created_at < turns.freed)
        )
        SELECT COALESCE(MAX(EXTRACT(EPOCH FROM to_claim)), 0)::float8,
               COALESCE(MAX(EXTRACT(EPOCH FROM to_start)), 0)::float8 FROM waits)",
                                                                                   since_);
    return {.ToClaim = to_claim, .ToStart = to_start};
  }

 private:
  test::Worker& Start(int concurrency, int workers, Duration work) {
    for (int i = 0; i < workers; ++i) {
      const bool first = workers_.empty();
      test::Worker& worker = workers_.emplace_back(
          test::WorkerOptions{.Shared = first ? nullptr : &workers_.front().DB(),
                              .Settings = {{"WORKER_CONCURRENCY", std::to_string(concurrency)},
                                           {"SCHEDULER_ENABLED", first ? "true" : "false"},
                                           {"GIT_USER_NAME", "Agent"},
                                           {"GIT_USER_EMAIL", "agent@example.test"}}});
      Script task;
      if (work > 0s) task.Sleep(work);
      worker.Agent()
          .Always({.Contains = "Retrieved context"}, task.Append(kChangedFile, kChange).ClaudeSucceeds())
          .Always(Script().ClaudeSucceeds());
    }
    return workers_.front();
  }

  void File() {
    Worker().DB().InsertTask({{"repo_id", repo_ids_[filed_++ % repo_ids_.size()]},
                              {"git_flow", "commit"},
                              {"claude_mode", "max"},
                              {"status", "pending"}});
  }

  void EnqueueFiled() const {
    Worker().DB().Exec(R"(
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
    // A local repository's task commits in its checkout, which stands after its origin.
    for (size_t i = local_ ? 1 : 0; i < origins_.size(); i += local_ ? 2 : 1) {
      commits += std::ssize(origins_[i].Subjects("main")) - 1;
    }
    if (commits != filed_ || Worker().DB().Count("task_runs WHERE status = 'success'") != filed_) {
      throw std::runtime_error(fmt::format("{} tasks gave {} commits", filed_, commits));
    }
  }

  const Context ctx_ = Context::Background();
  std::vector<GitRepo> origins_;
  std::vector<int64_t> repo_ids_;
  int64_t filed_ = 0;
  std::string since_;
  const bool local_;
  std::deque<test::Worker> workers_;  // The first holds the database.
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

// 64 tasks of 3 s on 16 repositories at concurrency 4 on each of the workers, the argument. Four tasks on
// each repository take it for themselves one after the other, and the next of them may be claimed by any
// worker while another still runs there.
void SeveralWorkers(benchmark::State& state) {
  Workshop workshop(4, 16, static_cast<int>(state.range(0)), 3s, state.range(1) != 0);
  for (auto _ : state) state.SetIterationTime(workshop.Run(64));
  const Workshop::Waits waits = workshop.LongestWaitsAfterRelease();
  state.counters["claimed_after_ms"] = waits.ToClaim * 1e3;
  state.counters["started_after_ms"] = waits.ToStart * 1e3;
}
BENCHMARK(SeveralWorkers)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
