// Links: desktop

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/path.h"
#include "desktop/host/publication.h"
#include "desktop/process/identity.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_identity.h"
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

}  // namespace
}  // namespace qv
