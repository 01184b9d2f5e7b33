/*
 * Carries out a Pi run for the runner: workspace and command pass through one `PiSandbox`, and the
 * run itself goes over RPC. `Run` turns the spawn into a `PiRun` whose callbacks lead back to the
 * runner, one to write log lines and one to fetch the operator's messages.
 */
#include "runner/pi/driver.h"

#include <string_view>
#include <utility>

#include "base/text.h"
#include "runner/core/status.h"
#include "runner/pi/rpc.h"
#include "runner/pi/sandbox.h"
#include "runner/pi/workspace.h"

namespace qv::runner {
namespace {

constexpr Duration kLastLineLimit = 5s;

// That messages were not delivered is said last, and matters most when the run was cut short.
void EmitProgress(const Context& ctx, const Runner& runner, const AgentInvocation& invocation,
                  std::string_view line) {
  // Under a context that is already done the write would be cancelled too, so the line then gets a
  // detached one. The time limit keeps a stuck database from holding up the end of a cancelled
  // run.
  const CancelScope scope = ctx.Done() ? ctx.Detached().WithTimeout(kLastLineLimit) : ctx.WithCancel();
  EmitLogLine(scope, runner, invocation.TaskID, invocation.RunID, proc::kStdout, line);
}

// The result refers to all three arguments.
PiRun PiRunFor(const Context& ctx, const Runner& runner, const PiSpawn& spawn) {
  const AgentInvocation& invocation = spawn.Invocation;
  // A run without a session takes the new session's id. A missing turn limit becomes 0, which
  // stands for no limit.
  PiRun run{
      .Cmd = spawn.Cmd,
      .DeniedTcpPorts = spawn.DeniedTcpPorts,
      .Env = spawn.Env,
      .Cwd = invocation.WorktreePath,
      .Prompt = invocation.Prompt,
      .SessionID = Or(invocation.SessionID, invocation.NewSessionID),
      .Resume = spawn.Resume,
      .MaxTurns = invocation.MaxTurns.value_or(0),
      .Undelivered = invocation.OnUndelivered,
      .Line = [&](std::string_view line) { EmitProgress(ctx, runner, invocation, line); },
  };
  // Polling marks the messages as read, so it needs somebody to take back those that do not arrive.
  if (invocation.OnUndelivered && !invocation.TaskKey.empty()) {
    // Left unset if the condition fails, so the messages stay unread for a later run.
    run.Poll = [&] {
      return runner.Caps.OperatorOrFree().OperatorRequestBlock(ctx, runner.Pool, invocation.TaskKey);
    };
  }
  return run;
}

class RPCDriver final : public PiDriver {
 public:
  Status SandboxRefusal(const Context& ctx, const Runner& runner) const override {
    return sandbox_.Refusal(ctx, &runner.Pool);
  }

  Result<PiWorkspace> Prepare(const Context& ctx, const Runner& runner,
                              std::string_view model) const override {
    return PreparePi(ctx, &runner.Pool, sandbox_, model);
  }

  Result<PiSandboxed> Sandbox(const Context& ctx, const Runner& runner, const PiWorkspace& workspace,
                              proc::Argv cmd, const AgentInvocation& invocation) const override {
    return sandbox_.Wrap(ctx, &runner.Pool, workspace, std::move(cmd), invocation);
  }

  Result<PiSandboxed> SandboxCommand(const Context& ctx, const Runner& runner, const PiWorkspace& workspace,
                                     proc::Argv cmd, const AgentInvocation& invocation) const override {
    return sandbox_.WrapCommand(ctx, &runner.Pool, workspace, std::move(cmd), invocation);
  }

  proc::PartialOutput Run(const Context& ctx, const Runner& runner, const PiSpawn& spawn) const override {
    // The temporary `PiRun` lives until `RunPiRPC` returns, and so do the three arguments that its
    // callbacks refer to. They must not be kept beyond the call.
    return RunPiRPC(ctx, PiRunFor(ctx, runner, spawn));
  }

 private:
  // Shared by the refusal, the preparation and both ways of wrapping, so that all of them go by
  // the same sandbox.
  PiSandbox sandbox_;
};

}  // namespace

std::shared_ptr<const PiDriver> NewPiDriver() { return std::make_shared<RPCDriver>(); }

}  // namespace qv::runner
