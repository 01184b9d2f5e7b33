// Links: platform

#include <string>

#include <benchmark/benchmark.h>

#include "base/text.h"
#include "platform/proc/proc.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// What an agent program says first: the handshake, then the question for the tools.
constexpr std::string_view kSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

// From spawn to the answer of tools/list, over standard input and output; the input then ends, and so does
// the program.
void ListToolsFromSpawn(benchmark::State& state) {
  const test::TempDir home;
  const proc::Env env{{"PATH", os::Getenv("PATH")},
                      {"HOME", home.Path()},
                      {"QUORVANTELISK_WORKER_URL", "http://127.0.0.1:1"}};
  const std::string program = test::ProgramPath("quorvantelisk-mcp");
  for (auto _ : state) {
    const auto run =
        proc::Run(Context::Background(), {program}, {.Env = env, .Stdin = std::string(kSession)});
    if (!run || run->ExitCode != 0 || CountOf(run->Stdout, "\"name\":\"mcp_server_add\"") != 1) {
      state.SkipWithError("no list of tools");
    }
  }
}
BENCHMARK(ListToolsFromSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The yardstick: a small program that starts and prints.
void CurlVersion(benchmark::State& state) {
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), {"curl", "--version"});
    if (!run || run->ExitCode != 0) state.SkipWithError("curl did not run");
  }
}
BENCHMARK(CurlVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace qv
