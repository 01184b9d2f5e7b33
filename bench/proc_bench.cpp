// Links: platform

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/proc/proc.h"

namespace qv::proc {
namespace {

// What one short-lived child costs, start to exit code.
void RunTrivialProgram(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run(Context::Background(), {"true"})) state.SkipWithError("cannot run true");
  }
}
BENCHMARK(RunTrivialProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same under the guard that ends it with this program, as an agent runs.
void RunBoundTrivialProgram(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run(Context::Background(), {"true"}, {.EndsWithParent = true}))
      state.SkipWithError("cannot run true");
  }
}
BENCHMARK(RunBoundTrivialProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The throughput must not fall as the line grows.
void EchoOneLongLine(benchmark::State& state) {
  const RunOptions options{.Stdin = std::string(static_cast<size_t>(state.range(0)), 'x'),
                           .OnLine = [](std::string_view, std::string_view) {}};
  for (auto _ : state) {
    if (!Run(Context::Background(), {"cat"}, options)) state.SkipWithError("cannot run cat");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EchoOneLongLine)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::proc
