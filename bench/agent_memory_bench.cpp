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
#include "runner/pi/driver.h"
#include "runner/pi/testing.h"
#include "support/database.h"
#include "support/scripted_agent.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv {
namespace {

using test::Script;
using vendors::AgentResult;

// A scripted child prints far more than a run needs, and the rise of this process's peak resident
// memory while it reads that is reported. Measure resets the kernel's peak, notes it, runs the
// case and stores the difference as grown_MiB. MeasureAgent wraps it for the agent backends: it
// sets up config, home, database and a fake agent on PATH, then calls RunAgent.
// FloodingSecretCommand goes to Measure directly, around a secret session. The flood is
// 104,857,600 bytes.
constexpr int64_t kFlood = 100 << 20;

double PeakMiB() {
  const std::string status = os::ReadFile("/proc/self/status").value_or("");
  // The kernel's line reads like `VmHWM: 204800 kB`, so the first field after the label is a
  // number of KiB, and 204800 / 1024 gives 200 MiB. A field that is not a number counts as 0.
  return ParseDouble(Fields(Cut(status, "VmHWM:").After).at(0)).value_or(0) / 1024;
}

void Measure(benchmark::State& state, auto run) {
  // Writing 5 lowers the recorded peak to what is resident now. Without that, a larger peak from
  // an earlier benchmark would hide the growth of this one.
  if (!os::WriteFile("/proc/self/clear_refs", "5")) return state.SkipWithError("cannot reset the peak");
  const double before = PeakMiB();
  for (auto _ : state) {
    if (!run()) state.SkipWithError("the flood did not arrive");
  }
  state.counters["grown_MiB"] = PeakMiB() - before;
}

bool Succeeded(const AgentResult& result) { return result.ExitCode == 0; }

// `arrived` tells from the result that the whole flood was taken.
void MeasureAgent(benchmark::State& state, std::string_view vendor, const Script& script, auto arrived) {
  const test::ScopedConfig config({{"AGENT_CLI_AUTO_INSTALL", "false"}});
  const test::TempDir home;
  const test::ScopedEnv own_home("HOME", home.Path());
  const test::Database db;
  db.SetSetting("pi_sandbox", "off");
  test::ScriptedAgent agent;
  agent.PutOnPath();
  // Calls with `mcp list` or `--help` get an empty script, so that a side question to the agent
  // does not set off the flood.
  agent.Always({.Contains = "mcp list"}, Script()).Always({.Contains = "--help"}, Script()).Always(script);
  const gitops::Ops git;
  const runner::Runner services{.Pool = db.Pool(), .Git = git, .Pi = runner::NewPiDriver()};
  const runner::AgentInvocation invocation{.Backend = &vendors::Get(vendor),
                                           .WorktreePath = home.Path(),
                                           .Model = "some/model",
                                           .TaskID = db.InsertTask()};
  Measure(state, [&] { return arrived(RunAgent(Context::Background(), services, invocation)); });
}

void FloodingAgent(benchmark::State& state, std::string_view vendor, std::string_view unit) {
  MeasureAgent(state, vendor, Script().Flood(kFlood, unit),
               [](const AgentResult& result) { return result.RawOutput.size() >= kFlood; });
}

void FloodingStandardError(benchmark::State& state) {
  MeasureAgent(state, "anthropic", Script().FloodErr(kFlood).ClaudeSucceeds(), Succeeded);
}

// Pi gets to its end only once the flood has been read.
void FloodingPi(benchmark::State& state, std::string_view unit) {
  MeasureAgent(state, "pi", test::PiSettles(test::PiStarts().Flood(kFlood, unit).Print("\n"), "Done."),
               Succeeded);
}

// Two answers that are each near the longest line that is read. The last is the run's result.
void PiWithHugeAnswers(benchmark::State& state) {
  Script script = test::PiStarts();
  for (int answer = 0; answer < 2; ++answer) {
    script.Print(R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")")
        .Flood(kFlood / 2)
        .Print("\"}]}}\n");
  }
  script.Reply(test::PiEvent("agent_settled"));
  // The length shows that the last answer replaced the first: one alone has 52,428,800 bytes, both
  // joined would have 104,857,600.
  MeasureAgent(state, "pi", script,
               [](const AgentResult& result) { return result.Result.size() == kFlood / 2; });
}

void FloodingSecretCommand(benchmark::State& state) {
  test::ScriptedAgent agent;
  // Ten times the usual flood, 1000 MiB, goes to standard output, so growth in step with the
  // output would stand out.
  agent.Always(Script().Flood(10 * kFlood).FloodErr(kFlood));
  const secretbroker::Session session("AB-1", "", {}, {{"KEY", "hidden-value"}});
  Measure(state, [&] { return session.Exec(Context::Background(), {agent.Path()}, "", {}).has_value(); });
}

void Once(benchmark::internal::Benchmark* run) {
  // One iteration makes the figure the peak of a single run. Real time is used because much of the
  // work happens in the child process.
  run->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

constexpr std::string_view kEvent = "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\"}}\n";

BENCHMARK_CAPTURE(FloodingAgent, claude_one_line, "anthropic", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, codex_one_line, "openai", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, codex_events, "openai", kEvent)->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, antigravity_one_line, "google", "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingAgent, antigravity_events, "google", kEvent)->Apply(Once);
BENCHMARK_CAPTURE(FloodingPi, one_line, "x")->Apply(Once);
BENCHMARK_CAPTURE(FloodingPi, events, kEvent)->Apply(Once);
BENCHMARK(PiWithHugeAnswers)->Apply(Once);
BENCHMARK(FloodingStandardError)->Apply(Once);
BENCHMARK(FloodingSecretCommand)->Apply(Once);

}  // namespace
}  // namespace qv
