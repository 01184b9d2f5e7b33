// Links: runner platform_testing

// How far this process's peak memory grows while a child floods its output. Linux only.

#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "runner/invoke/run_agent.h"
#include "support/database.h"
#include "support/scripted_agent.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv {
namespace {

using test::Script;

constexpr int64_t kFlood = 100 << 20;

double PeakMiB() {
  const std::string status = os::ReadFile("/proc/self/status").value_or("");
  return ParseDouble(Fields(Cut(status, "VmHWM:").After).at(0)).value_or(0) / 1024;
}

void Measure(benchmark::State& state, auto run) {
  if (!os::WriteFile("/proc/self/clear_refs", "5")) return state.SkipWithError("cannot reset the peak");
  const double before = PeakMiB();
  for (auto _ : state) {
    if (!run()) state.SkipWithError("the flood did not arrive");
  }
  state.counters["grown_MiB"] = PeakMiB() - before;
}

void FloodingAgent(benchmark::State& state, std::string_view vendor, std::string_view unit) {
  const test::ScopedConfig config({{"AGENT_CLI_AUTO_INSTALL", "false"}});
  const test::TempDir home;
  const test::ScopedEnv own_home("HOME", home.Path());
  const test::Database db;
  test::ScriptedAgent agent;
  agent.PutOnPath();
  agent.Always({.Contains = "mcp list"}, Script()).Always(Script().Flood(kFlood, unit));
  const gitops::Ops git;
  const runner::Runner services{.Pool = db.Pool(), .Git = git};
  const runner::AgentInvocation invocation{.Backend = &vendors::Get(vendor), .WorktreePath = home.Path()};
  Measure(state,
          [&] { return RunAgent(Context::Background(), services, invocation).RawOutput.size() >= kFlood; });
}

void FloodingSecretCommand(benchmark::State& state) {
  test::ScriptedAgent agent;
  agent.Always(Script().Flood(10 * kFlood).FloodErr(kFlood));
  const secretbroker::Session session("AB-1", "", {}, {{"KEY", "hidden-value"}});
  Measure(state, [&] { return session.Exec(Context::Background(), {agent.Path()}, "", {}).has_value(); });
}

void Once(benchmark::internal::Benchmark* run) {
  run->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

constexpr std::string_view kEvent = "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\"}}\n";

BENCHMARK_CAPTURE(FloodingAgent, claude_one_line, "anthropic", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, codex_one_line, "openai", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, codex_events, "openai", kEvent)->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, antigravity_one_line, "google", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, antigravity_events, "google", kEvent)->Apply(Once);
BENCHMARK(FloodingSecretCommand)->Apply(Once);

}  // namespace
}  // namespace qv
