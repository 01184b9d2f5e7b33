// Links: desktop

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "desktop/host/publication.h"
#include "desktop/process/identity.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_identity.h"
#include "support/desktop_shell.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr int kOthers = 1000;

void LookUpSelf(benchmark::State& state) {
  const auto self = static_cast<uint32_t>(os::OwnPid());
  for (auto _ : state) {
    auto info = process::ProcessInfoOf(self);
    if (!info) state.SkipWithError("this process cannot be read");
    benchmark::DoNotOptimize(info);
  }
}

// The identity of a process, with no other process of this benchmark running.
void ProcessInfoAlone(benchmark::State& state) { LookUpSelf(state); }
BENCHMARK(ProcessInfoAlone)->Unit(benchmark::kMicrosecond);

// The same with a thousand more processes in the table.
void ProcessInfoAmongThousand(benchmark::State& state) {
  // One shell starts them, so that one tree kill ends them all.
  auto others = os::Process::Start(
      {.Argv = {"/bin/sh", "-c",
                fmt::format("i=0; while [ $i -lt {} ]; do sleep 600 & i=$((i+1)); done; echo up; wait",
                            kOthers)}},
      {});
  if (!others) {
    state.SkipWithError("cannot start the other processes");
    return;
  }
  while ((*others)->Next(std::nullopt).What == os::ProcessEvent::Kind::kStdout) {
    break;
  }
  LookUpSelf(state);
  (*others)->Kill();
}
BENCHMARK(ProcessInfoAmongThousand)->Unit(benchmark::kMicrosecond);

// A log folder whose worker.log holds `bytes` of lines.
struct Logs {
  explicit Logs(size_t bytes) {
    shell.Paths.LogsDir = dir.Path();
    std::string block;
    while (block.size() < (size_t{1} << 20)) block += "worker: handled a request for the task queue in 3ms\n";
    const std::string file = path::Join(dir.Path(), "worker.log");
    if (bytes <= block.size()) {
      (void)os::WriteFile(file, block.substr(block.size() - bytes));
      return;
    }
    for (size_t written = 0; written < bytes; written += block.size()) (void)os::AppendFile(file, block);
  }
  test::TempDir dir;
  startup::ShellContext shell;
};

void TailOf(benchmark::State& state, size_t bytes) {
  const Logs logs(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(host::CollectLogTail(logs.shell));
}

// The log tail of a failure status, from a worker.log of 64 KiB and of 1 GB.
void LogTailSmall(benchmark::State& state) { TailOf(state, 64 << 10); }
BENCHMARK(LogTailSmall)->Unit(benchmark::kMicrosecond);
void LogTailGigabyte(benchmark::State& state) { TailOf(state, size_t{1} << 30); }
BENCHMARK(LogTailGigabyte)->Unit(benchmark::kMicrosecond);

// Processor time of a process from /proc, in seconds: its user and system time with that of its ended
// children, in steps of 10 ms; or -1 once it is gone.
double TickedSeconds(proc::Pid pid) {
  const std::string stat = os::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  const auto fields = Fields(Cut(stat, ") ").After);
  if (fields.size() < 15) return -1;
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += ParseDouble(fields.at(i)).value_or(0);
  return ticks / 100;
}

// The same to the nanosecond, summed over the threads that it has now; the time of threads that ended is
// not in it.
double ThreadSeconds(proc::Pid pid) {
  const auto threads = os::ReadDir(fmt::format("/proc/{}/task", pid));
  if (!threads) return -1;
  double nanoseconds = 0;
  for (const os::DirEntry& thread : *threads) {
    const std::string line =
        os::ReadFile(fmt::format("/proc/{}/task/{}/schedstat", pid, thread.Name)).value_or("0");
    nanoseconds += ParseDouble(Fields(line).at(0)).value_or(0);
  }
  return nanoseconds / 1e9;
}

// The shell with its own services up and nothing to do, beside its worker over the same minute: the shell
// ticks its health checks and refreshes the tray's queue line, the worker polls its queue.
void IdleShell(benchmark::State& state) {
  using namespace std::chrono_literals;
  const test::DesktopOwnServices shell;
  const std::unique_ptr<test::Daemon> running = shell.Start();
  if (!shell.Logged(*running, "[Supervisor] Running")) {
    state.SkipWithError("the shell's services did not come up");
    return;
  }
  const std::map<std::string, proc::Pid> children = shell.Children();
  if (children.size() != 3) {
    state.SkipWithError("the shell did not record its children");
    return;
  }
  const proc::Pid self = running->ID();
  const proc::Pid worker = children.at("worker");
  std::this_thread::sleep_for(5s);  // Past the first sign-in and the updater's queue.
  for (auto _ : state) {
    const double shell_ticked = TickedSeconds(self);
    const double shell_threads = ThreadSeconds(self);
    const double worker_ticked = TickedSeconds(worker);
    const double worker_threads = ThreadSeconds(worker);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double shell_ticks = TickedSeconds(self) - shell_ticked;
    const double shell_fine = ThreadSeconds(self) - shell_threads;
    const double worker_ticks = TickedSeconds(worker) - worker_ticked;
    const double worker_fine = ThreadSeconds(worker) - worker_threads;
    if (std::min({shell_ticked, shell_threads, worker_ticked, worker_threads}) < 0 || !proc::Alive(self) ||
        !proc::Alive(worker)) {
      state.SkipWithError("a process ended during the minute");
      break;
    }
    // The shell's figure is the larger of the two, so that short-lived threads of its count; the worker's
    // threads live as long as it does.
    state.counters["shell_core_percent"] = std::max(shell_ticks, shell_fine) / seconds * 100;
    state.counters["worker_core_percent"] = worker_fine / seconds * 100;
    state.counters["shell_threads_percent"] = shell_fine / seconds * 100;
    state.counters["shell_ticked_percent"] = shell_ticks / seconds * 100;
    state.counters["worker_ticked_percent"] = worker_ticks / seconds * 100;
  }
  running->Signal("TERM");
  running->Wait();
}
BENCHMARK(IdleShell)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv
