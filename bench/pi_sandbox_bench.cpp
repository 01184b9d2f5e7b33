// Links: runner platform_testing

// Pi's start, from spawn to its first answer over RPC, in the operating-system sandbox and outside it. Pi is
// the program at the worker's pin, which the end-to-end tests install into the build cache.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/path.h"
#include "os/env.h"
#include "platform/config/testing.h"
#include "platform/proc/duplex.h"
#include "runner/pi/sandbox.h"
#include "support/isolation.h"
#include "support/median.h"
#include "support/temp_dir.h"

namespace qv::runner {
namespace {

constexpr std::string_view kAsk = R"({"type": "get_state", "id": "bench"})";
constexpr Duration kAnswerLimit = 60s;

std::string CacheDir() { return os::Getenv(test::kBuildCacheVariable); }

// What one Pi run of the worker has: its folders, its settings, its environment.
struct PiSetup {
  test::TempDir dir;
  const std::string node = path::Join(CacheDir(), "node/node_modules/.bin");
  const test::ScopedConfig config{{"PI_BIN", path::Join(CacheDir(), "agents/pi/bin/pi")},
                                  {"AGENT_CLI_AUTO_INSTALL", "false"}};
  const PiWorkspace workspace{.Dir = dir.Mkdir("run")};
  const AgentInvocation invocation{.WorktreePath = dir.Mkdir("worktree")};
  const proc::Env env{{"PATH", node + ":" + os::Getenv("PATH")},
                      {"HOME", dir.Mkdir("home")},
                      {"TMPDIR", dir.Mkdir("tmp")},
                      {"PI_CODING_AGENT_DIR", workspace.Dir}};
  const proc::Argv cmd{path::Join(CacheDir(), "agents/pi/bin/pi"), "--mode", "rpc", "--no-session"};
};

bool Answers(const PiSetup& setup, const proc::Argv& cmd, const std::vector<int>& ports) {
  const Context ctx = Context::Background();
  auto pi = proc::RunDuplex(ctx, cmd,
                            {.WorkDir = setup.invocation.WorktreePath,
                             .Env = setup.env,
                             .EndsWithParent = true,
                             .DeniedTcpPorts = ports});
  if (!pi || !(*pi)->Send(kAsk)) return false;
  bool answered = false;
  while (!answered) {
    const auto line = (*pi)->Lines().ReceiveFor(ctx, kAnswerLimit);
    if (!line) break;
    answered = line->contains(R"("type":"response")") && line->contains(R"("id":"bench")");
  }
  (*pi)->Shutdown(5s);
  return answered;
}

double Millis(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// In the sandbox and outside it by turns, so that both see the same load on a busy machine; the counters are
// the medians. The wrap, with its policy computed afresh, is part of each start in the sandbox.
void PiStartByTurns(benchmark::State& state) {
  const PiSetup setup;
  const PiSandbox sandbox;
  std::vector<double> sandboxed;
  std::vector<double> plain;
  // Node.js and Pi's files come from the disk only once.
  if (!Answers(setup, setup.cmd, {})) return state.SkipWithError("Pi did not answer");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto wrapped =
        sandbox.Wrap(Context::Background(), nullptr, setup.workspace, setup.cmd, setup.invocation);
    if (!wrapped || wrapped->Label != sandbox::kBwrapLandlock) {
      const std::string why =
          wrapped ? "no sandbox of files and ports: " + wrapped->Label : wrapped.error().Message();
      return state.SkipWithError(why.c_str());
    }
    if (!Answers(setup, wrapped->Cmd, wrapped->DeniedTcpPorts))
      return state.SkipWithError("Pi did not answer");
    const auto inside = std::chrono::steady_clock::now();
    if (!Answers(setup, setup.cmd, {})) return state.SkipWithError("Pi did not answer");
    const auto outside = std::chrono::steady_clock::now();
    sandboxed.push_back(Millis(inside - start));
    plain.push_back(Millis(outside - inside));
  }
  state.counters["sandboxed_ms"] = test::Median(sandboxed);
  state.counters["plain_ms"] = test::Median(plain);
}
BENCHMARK(PiStartByTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace qv::runner
