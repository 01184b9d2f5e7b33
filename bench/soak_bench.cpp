// Links: knowledge_testing

// What the built worker holds on to: idle as scripts/start runs it, and after 1,000 tasks that remember,
// file artifacts, run workflows and go through review. Linux only.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/collections.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "knowledge/embed/testing.h"
#include "os/error.h"
#include "os/fs.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::GitRepo;
using test::Must;
using test::Script;

// What a process holds and has used, from /proc.
class Usage {
 public:
  explicit Usage(const test::Worker& worker) : dir_(fmt::format("/proc/{}/", worker.Process().ID())) {}

  double ResidentMB() const { return StatusField("VmRSS:") * 1024 / 1e6; }
  double Threads() const { return StatusField("Threads:"); }
  // Its descriptors, and among them the TCP connections that it opened, from one listing: its sockets are
  // found by their inodes in the kernel's tables, less those that listen, those that came in to a port that
  // it listens on and those that are not connected.
  struct Descriptors {
    int64_t Count = 0;
    std::map<std::string, int64_t, std::less<>> Opened;  // By their other end, as the tables write it.
  };
  Descriptors ReadDescriptors() const {
    Descriptors read;
    std::set<std::string, std::less<>> sockets;
    for (const os::DirEntry& entry : Must(os::ReadDir(dir_ + "fd"))) {
      ++read.Count;
      const auto target = os::ReadLink(dir_ + "fd/" + entry.Name);
      if (target && target->starts_with("socket:[")) sockets.insert(target->substr(8, target->size() - 9));
    }
    struct Socket {
      int64_t LocalPort = 0;
      std::string Remote;
      std::string State;
    };
    std::vector<Socket> own;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
      auto read_table = os::ReadFile(dir_ + table);
      if (!read_table && read_table.error().Is(os::kErrNotExist)) continue;  // A system without IPv6.
      const std::string kept = Must(std::move(read_table));
      // Each line: number, local address, remote address, state, ... and the inode as the tenth field.
      for (std::string_view line : Lines(kept)) {
        const auto fields = Fields(line);
        if (fields.size() <= 9 || !sockets.contains(fields[9])) continue;
        own.push_back({.LocalPort = PortOf(fields[1]),
                       .Remote = std::string(fields[2]),
                       .State = std::string(fields[3])});
      }
    }
    std::set<int64_t> listening;
    for (const Socket& socket : own) {
      if (socket.State == kListening) listening.insert(socket.LocalPort);
    }
    for (const Socket& socket : own) {
      if (IsOneOf(socket.State, {kEstablished, kClosingFromAfar}) && !listening.contains(socket.LocalPort)) {
        ++read.Opened[socket.Remote];
      }
    }
    return read;
  }

  // The port of an address as the kernel's tables write it, such as "0100007F:1F90".
  static int64_t PortOf(std::string_view address) { return ParseInt(Cut(address, ":").After, 16).value(); }

  // User and system time, its own and that of its ended children, in steps of 10 ms.
  double ProcessorSeconds() const {
    const std::string stat = Must(os::ReadFile(dir_ + "stat"));
    const auto fields = Fields(Cut(stat, ") ").After);
    double ticks = 0;
    for (size_t i = 11; i <= 14; ++i) ticks += ParseDouble(fields.at(i)).value();
    return ticks / 100;
  }

 private:
  // Socket states in the kernel's tables. A connection that the other end has closed stays until this end
  // closes it too.
  static constexpr std::string_view kEstablished = "01";
  static constexpr std::string_view kClosingFromAfar = "08";
  static constexpr std::string_view kListening = "0A";

  double StatusField(std::string_view name) const {
    const std::string status = Must(os::ReadFile(dir_ + "status"));
    return ParseDouble(Fields(Cut(status, name).After).at(0)).value();
  }

  const std::string dir_;
};

// The worker as scripts/start configures it: a database, the dashboard's stand-in, the preset skills and the
// database's own tools for backups. Nothing is switched off that the start leaves on.
test::WorkerOptions AsStarted(config::Values settings = {}) {
  if (const char* tools = std::getenv("PG_BIN_DIR")) settings.emplace("PG_BIN_DIR", tools);
  return {.WithWeb = true, .WithPresets = true, .Settings = std::move(settings)};
}

// The 30 seconds hold one turn of the queue's poll and of its heartbeat. The resident memory is read three
// minutes after the start, after the first runs of the maintenance jobs at one and two minutes: the update
// check among them loads libcurl.
void Idle(benchmark::State& state) {
  const test::Worker worker(AsStarted());
  const Instant started = Clock::System().Steady();
  const Usage usage(worker);
  std::this_thread::sleep_for(2s);
  for (auto _ : state) {
    const double before = usage.ProcessorSeconds();
    const Instant start = Clock::System().Steady();
    std::this_thread::sleep_for(30s);
    const double seconds = Seconds(Clock::System().Steady() - start);
    state.counters["core_percent"] = (usage.ProcessorSeconds() - before) / seconds * 100;
  }
  std::this_thread::sleep_until(started + 3min);
  state.counters["resident_MB"] = usage.ResidentMB();
}
BENCHMARK(Idle)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

constexpr std::string_view kChangedFile = "src/p0/f0.py";
constexpr std::string_view kChange = "# One more line.\n";
constexpr std::string_view kNotePath = "notes/summary.md";

// Of each batch of 100 tasks: workflows of two tasks each (a plan and its implementation, which is
// reviewed once), and single tasks of which every fourth is reviewed and fixed. Each coding task remembers a
// note and files an artifact through the worker's routes; the plan is filed from its result folder.
constexpr int kRepositories = 10;
constexpr int kWorkflowsPerBatch = 10;
constexpr int kSinglesPerBatch = 80;
constexpr int kBatch = 2 * kWorkflowsPerBatch + kSinglesPerBatch;
static_assert(kBatch == 100);

constexpr std::string_view kPlan =
    "---\nfiles_to_touch:\n  - src/p0/f0.py\n---\n# Plan\n\n## Approach\nAdd a line.\n\n## Order\n1. "
    "src/p0/f0.py\n";

// A reviewer that finds one blocking fault in the first round of a single task and none after the fix. A
// workflow's step has one round, which finds nothing. The reviewer works in the task's worktree, named for
// its key: the prompt may also name other tasks, the similar ones of the past.
constexpr std::string_view kReviewerCommand = R"(case "$PWD $REVIEW_FINDINGS_FILE" in
*-IMPLEMENT\ * | */round-2/*) printf '%s' '{"findings":[]}' ;;
*) printf '%s' '{"findings":[{"id":"f1","path":"src/p0/f0.py","line":1,"severity":"blocking","title":"The new line says nothing","body":"A comment says why.","evidence":"# One more line.","confidence":95}]}' ;;
esac > "$REVIEW_FINDINGS_FILE")";
constexpr std::string_view kVerdicts =
    R"({"verdicts":[{"finding_id":"f1","action":"fixed","reply":"said why"}]})";

// A curl command that posts `body` to a route of the running task, and fails the agent on a refusal.
std::vector<std::string> PostToTask(std::string_view route, std::string_view body) {
  return {"curl",
          "--silent",
          "--show-error",
          "--fail",
          "--output",
          "/dev/null",
          "--header",
          "Content-Type: application/json",
          "--data",
          std::string(body),
          fmt::format("${{env:WORKER_URL}}/internal/tasks/${{env:TASK_KEY}}/{}", route)};
}

// Tasks of every kind at concurrency 8, with the embedding service on loopback, batch by batch. Each batch
// is checked: every task delivered, every note, artifact, workflow and review where it belongs.
class Soak {
 public:
  Soak() : worker_(AsStarted({{"WORKER_CONCURRENCY", "8"}, {"EMBEDDING_SIDECAR_URL", embedder_.URL()}})) {
    const std::string note = Base64Encode("# Summary\n\nOne line more.\n");
    worker_.Agent()
        .Always({.Contains = "You are the REVIEWER"},
                Script().Run({"sh", "-c", std::string(kReviewerCommand)}).ClaudeSucceeds("Reviewed."))
        .Always({.Contains = "findings on your changes"}, Script()
                                                              .Append(kChangedFile, "# It says why.\n")
                                                              .Write("${env:REVIEW_VERDICTS_FILE}", kVerdicts)
                                                              .ClaudeSucceeds("Fixed."))
        .Always({.Contains = "Write `PLAN.md` in your result folder."},
                Script()
                    .Write(worker_.Root().Path("docs/skill-work/${env:TASK_KEY}/PLAN.md"), kPlan)
                    .ClaudeSucceeds("Planned."))
        .Always(
            {.Contains = "Retrieved context"},
            Script()
                .Append(kChangedFile, kChange)
                .Run(PostToTask("memory/remember",
                                R"({"content":"Task ${env:TASK_KEY} added a line to the loaders of src/p0.",)"
                                R"("kind":"gotcha"})"))
                .Run(PostToTask("artifacts/save",
                                fmt::format(R"({{"path":"{}","content_base64":"{}"}})", kNotePath, note)))
                .ClaudeSucceeds("Added a line."))
        .Always(Script().ClaudeSucceeds());
    for (int i = 0; i < kRepositories; ++i) {
      origins_.push_back(GitRepo::CreateServiceRemote(200));
      repo_ids_.push_back(
          worker_.DB().InsertRepo({{"provider", "gitea"}, {"clone_url", origins_.back().Path()}}));
    }
  }

  const test::Worker& Worker() const { return worker_; }

  // The stand-in and this process have connections of their own.
  int64_t DatabasePort() const { return ParseInt(Must(url::Parse(worker_.DB().URL())).Port()).value(); }

  // Files a batch, waits until all of it has ended, and checks what it left.
  void RunBatch() {
    for (int i = 0; i < kWorkflowsPerBatch; ++i) StartWorkflow(repo_ids_[i % kRepositories]);
    for (int i = 0; i < kSinglesPerBatch; ++i) FileSingle(repo_ids_[i % kRepositories], i % 4 == 0);
    AwaitQuiet();
    Check();
  }

 private:
  void StartWorkflow(int64_t repo_id) {
    const json::Object start{{"title", fmt::format("Workflow {}", ++workflows_)},
                             {"description", "Add a line to src/p0/f0.py."},
                             {"repo_id", repo_id},
                             {"template", "feature"},
                             {"options", json::Object{{"auto_approve_plan", true},
                                                      {"git_flow", "commit"},
                                                      {"review_loop", true},
                                                      {"claude_mode", "max"}}}};
    const test::ApiResponse answer = worker_.Api().Post("/internal/workflows", json::Encode(start));
    if (answer.Status != 200) throw std::runtime_error("a workflow could not start: " + answer.Refusal());
    ++reviewed_;
  }

  void FileSingle(int64_t repo_id, bool reviewed) {
    json::Object fields{{"repo_id", repo_id},
                        {"title", fmt::format("Task {}", ++singles_)},
                        {"git_flow", "commit"},
                        {"claude_mode", "max"}};
    if (reviewed) {
      fields.Set("review_loop", true);
      fields.Set("review_max_rounds", 2);
      ++reviewed_;
      ++fixed_;
    }
    worker_.Submit(fields);
  }

  bool Quiet() const {
    const test::Database& db = worker_.DB();
    return db.Count("pgqueuer") == 0 &&
           db.Count("workflows WHERE status NOT IN ('done', 'failed', 'cancelled')") == 0 &&
           db.Count("tasks WHERE status IN ('pending', 'queued', 'running')") == 0;
  }

  void AwaitQuiet() const {
    const Instant deadline = Clock::System().Steady() + 30min;
    while (!Quiet()) {
      if (Clock::System().Steady() > deadline) throw std::runtime_error("a batch did not end in 30 minutes");
      std::this_thread::sleep_for(100ms);
    }
  }

  // How the tasks and their reviews ended, for a batch that failed.
  std::string Outcomes() const {
    const auto counted = [&](std::string_view sql) { return Join(worker_.DB().All<std::string>(sql), ", "); };
    return fmt::format(
        "tasks: {}; reviews: {}", counted("SELECT status || ' ' || count(*) FROM tasks GROUP BY status"),
        counted("SELECT outcome || ' ' || count(*) FROM (SELECT event_type || coalesce(' ' || "
                "(payload->>'reason'), '') AS outcome FROM task_events WHERE event_type LIKE 'review\\_%') "
                "AS reviews GROUP BY outcome"));
  }

  void Expect(std::string_view what, int64_t found, int64_t expected) const {
    if (found != expected) {
      throw std::runtime_error(
          fmt::format("{}: {} where {} were expected ({})", what, found, expected, Outcomes()));
    }
  }

  void Check() const {
    const test::Database& db = worker_.DB();
    const int64_t coding = singles_ + workflows_;
    int64_t commits = 0;
    for (const GitRepo& origin : origins_) commits += std::ssize(origin.Subjects("main")) - 1;
    Expect("commits", commits, coding);
    Expect("workflows done", db.Count("workflows WHERE status = 'done'"), workflows_);
    Expect("notes remembered", db.Count("repo_memories WHERE memory_type = 'gotcha'"), coding);
    Expect("notes filed", db.Count("artifacts WHERE logical_path = $1", kNotePath), coding);
    Expect("plans filed", db.Count("artifacts WHERE logical_path = 'PLAN.md'"), workflows_);
    Expect("reviews that fixed a finding", db.Count("task_events WHERE event_type = 'review_fix_applied'"),
           fixed_);
    Expect("reviews ended clean", db.Count("task_events WHERE event_type = 'review_clean'"), reviewed_);
  }

  test::EmbeddingFake embedder_;
  test::Worker worker_;
  std::vector<GitRepo> origins_;
  std::vector<int64_t> repo_ids_;
  int64_t workflows_ = 0;
  int64_t singles_ = 0;
  int64_t reviewed_ = 0;
  int64_t fixed_ = 0;
};

void ThousandTasks(benchmark::State& state) {
  Soak soak;
  const Usage usage(soak.Worker());
  const int64_t database = soak.DatabasePort();
  for (auto _ : state) {
    for (int done = kBatch; done <= 1000; done += kBatch) {
      soak.RunBatch();
      // The rows compare 100 with 1,000; 500 shows whether what grew has reached its bound.
      if (done != 100 && done != 500 && done != 1000) continue;
      std::this_thread::sleep_for(1s);  // What follows a job comes to its end.
      const Usage::Descriptors descriptors = usage.ReadDescriptors();
      int64_t database_connections = 0;
      int64_t http_connections = 0;
      int64_t most_to_one_host = 0;
      for (const auto& [remote, connections] : descriptors.Opened) {
        if (Usage::PortOf(remote) == database) {
          database_connections += connections;
          continue;
        }
        http_connections += connections;
        most_to_one_host = std::max(most_to_one_host, connections);
      }
      state.counters[fmt::format("resident_MB_{}", done)] = usage.ResidentMB();
      state.counters[fmt::format("threads_{}", done)] = usage.Threads();
      state.counters[fmt::format("connections_{}", done)] = static_cast<double>(database_connections);
      state.counters[fmt::format("http_connections_{}", done)] = static_cast<double>(http_connections);
      state.counters[fmt::format("http_to_one_host_{}", done)] = static_cast<double>(most_to_one_host);
      // A database connection has a socket and an event that interrupts a wait on it. An HTTP connection
      // that the worker keeps has a socket and the libcurl handle that keeps it, one for each connection,
      // whose wake-up is a pair of sockets in the libcurl of Debian 12.
      state.counters[fmt::format("descriptors_{}", done)] =
          static_cast<double>(descriptors.Count - 2 * database_connections - 3 * http_connections);
      state.counters[fmt::format("all_descriptors_{}", done)] = static_cast<double>(descriptors.Count);
    }
  }
}
BENCHMARK(ThousandTasks)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv
