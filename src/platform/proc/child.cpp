#include "platform/proc/child.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/scope_exit.h"

namespace qv::proc::internal {
namespace {

// Real time, whatever the context's clock says: it is the system that has to get something done.
constexpr Duration kWaitDelay = 3s;

// What the child wrote before it ended is read even if a slow consumer has used up the wait delay. No
// pair of pipes holds more than this; the rest comes from a grandchild that keeps writing.
constexpr size_t kMaxLateBytes = size_t{2} << 20;

std::optional<std::chrono::milliseconds> TimeLeft(std::optional<Instant> deadline) {
  if (!deadline) return std::nullopt;
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::System().Steady()));
}

void ReadOutput(os::Process& process, const OutputCallback& on_output) {
  using enum os::ProcessEvent::Kind;
  std::optional<Instant> deadline;
  for (size_t late_bytes = 0; late_bytes < kMaxLateBytes;) {
    const auto timeout = TimeLeft(deadline);
    const os::ProcessEvent event = process.Next(timeout);
    switch (event.What) {
      case kStdout:
      case kStderr:
        on_output(event.What == kStdout ? proc::kStdout : proc::kStderr, event.Data);
        if (timeout == 0ms) late_bytes += event.Data.size();
        break;
      case kExited:
      case kInterrupted:
        if (!deadline) deadline = Clock::System().Steady() + kWaitDelay;
        break;
      case kTimedOut:
      case kFinished:
        return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<os::Process>> StartChild(const Context& ctx, const Argv& argv,
                                                const RunOptions& options, os::Pipes pipes) {
  if (argv.empty()) return kErrEmptyCommand;
  TRY(ctx.Check());
  os::Command command{.Argv = argv,
                      .WorkDir = options.WorkDir,
                      .EndsWithParent = options.EndsWithParent,
                      .DeniedTcpPorts = options.DeniedTcpPorts};
  command.Argv.front() = LookPath(argv.front()).value_or(argv.front());
  if (options.Env) command.Env = TRY(options.Env->Entries());
  return os::Process::Start(command, pipes);
}

int Supervise(const Context& ctx, os::Process& process, std::string_view input,
              const OutputCallback& on_output) {
  const auto kill_when_done = ctx.OnDone([&] { process.Kill(); });
  std::jthread feeder;
  // Should a callback throw, the feeder could otherwise not be joined.
  ScopeExit release_feeder([&] { process.Kill(); });
  if (!input.empty()) {
    feeder = std::jthread([&] {
      // A child is free to end without reading its input.
      process.Write(input).Ignore();
      process.CloseStdin();
    });
  }
  ReadOutput(process, on_output);
  return process.Reap();
}

}  // namespace qv::proc::internal
