// Links: desktop

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/process/identity.h"
#include "os/process.h"
#include "os/process_identity.h"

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
  std::vector<std::unique_ptr<os::Process>> others;
  for (int i = 0; i < kOthers; ++i) {
    auto started = os::Process::Start({.Argv = {"sleep", "600"}}, {});
    if (!started) {
      state.SkipWithError("cannot start the other processes");
      return;
    }
    others.push_back(std::move(*started));
  }
  LookUpSelf(state);
  for (auto& other : others) other->Kill();
}
BENCHMARK(ProcessInfoAmongThousand)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
