// Links: runner platform_testing

// Pi's start, from spawn to its first answer over RPC, in the operating-system sandbox and outside it. Pi is
// the program at the worker's pin, which the end-to-end tests install into the build cache.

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

void PiStartsOutsideTheSandbox(benchmark::State& state) {
  const PiSetup setup;
  for (auto _ : state) {
    if (!Answers(setup, setup.cmd, {})) state.SkipWithError("Pi did not answer");
  }
}
BENCHMARK(PiStartsOutsideTheSandbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The wrap, with its policy, is part of each start.
void PiStartsInTheSandbox(benchmark::State& state) {
  const PiSetup setup;
  const PiSandbox sandbox;
  for (auto _ : state) {
    const auto wrapped =
        sandbox.Wrap(Context::Background(), nullptr, setup.workspace, setup.cmd, setup.invocation);
    if (!wrapped || wrapped->Label != sandbox::kBwrapLandlock) {
      const std::string why =
          wrapped ? "no sandbox of files and ports: " + wrapped->Label : wrapped.error().Message();
      state.SkipWithError(why.c_str());
      break;
    }
    if (!Answers(setup, wrapped->Cmd, wrapped->DeniedTcpPorts)) state.SkipWithError("Pi did not answer");
  }
}
BENCHMARK(PiStartsInTheSandbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace qv::runner
