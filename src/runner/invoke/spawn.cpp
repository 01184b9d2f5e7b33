/*
 * Runs the agent's program once under a time limit and returns its output with the first quota
 * signal found in it. A backend driven over RPC goes through the Pi driver and its sandbox, any
 * other runs as a one-shot process whose lines are watched as they come, so that a signal stops it
 * early. Both ways end in a scan of the collected output.
 */
#include "runner/invoke/spawn.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "gitops/run_git_folders.h"
#include "runner/invoke/active_timeout.h"

namespace qv::runner {
namespace {

// Holds for each branch by itself: three branches may take up to 30 seconds.
constexpr Duration kTakeBackLimit = 10s;

// Keeps the first quota signal of a spawn.
class QuotaLatch {
 public:
  explicit QuotaLatch(const AgentCall& call) : call_(call) {}

  const std::optional<vendors::QuotaExhausted>& Signal() const { return signal_; }

  // For the lines of a running program. An overlong one arrives in pieces, and out of its event a piece that
  // only quotes a signal would pass for one, so those are left to Scan.
  void Watch(std::string_view stream, std::string_view line) {
    // Each stream has its own flag, as their lines may interleave. With two pieces over kMaxLine
    // and a last one of 20 bytes, the first sets the flag, the second keeps it and the third
    // clears it; none is judged, and the next line is.
    bool& inside_long_line = stream == proc::kStdout ? stdout_inside_long_line_ : stderr_inside_long_line_;
    const bool is_rest = std::exchange(inside_long_line, line.size() > proc::kMaxLine);
    if (!is_rest && !inside_long_line) Judge(line);
  }

  // Stops at the first signal. A line's trailing carriage returns are dropped, and one of nothing
  // else becomes empty, as npos + 1 is 0.
  void Scan(std::string_view text) {
    while (!signal_ && !text.empty()) {
      const auto [line, rest, found] = Cut(text, "\n");
      Judge(line.substr(0, line.find_last_not_of('\r') + 1));
      text = rest;
    }
  }

 private:
  void Judge(std::string_view line) {
    if (!signal_) signal_ = call_.Backend().QuotaSignal(line, call_.Ctx.Now());
  }

  const AgentCall& call_;
  std::optional<vendors::QuotaExhausted> signal_;
  bool stdout_inside_long_line_ = false;
  bool stderr_inside_long_line_ = false;
};

proc::PartialOutput RunOneShot(const AgentCall& call, const ActiveTimeout& limit, QuotaLatch& latch) {
  const proc::RunOptions options{
      .WorkDir = call.Request.WorktreePath,
      .Env = call.Env,
      .Stdin = call.Backend().StdinPayload(call.Request.Prompt),
      .EndsWithParent = true,
      .OnLine =
          [&](std::string_view stream, std::string_view line) {
            latch.Watch(stream, line);
            if (latch.Signal()) limit.Stop();
          },
  };
  return proc::RunPartial(limit.Ctx(), call.BuildCommand(), options);
}

proc::PartialOutput RunPi(const AgentCall& call, const ActiveTimeout& limit, bool resume) {
  const PiDriver& driver = *call.Worker.Pi;
  auto sandboxed = driver.Sandbox(limit.Ctx(), call.Worker, *call.Pi, call.BuildCommand(), call.Request);
  // Nothing has run yet, so there is only the error to return and no branch to take back.
  if (!sandboxed) return {{}, sandboxed.error()};

  if (sandboxed->Label.starts_with("unavailable")) {
    call.Log().Warn("Pi runs unsandboxed: " + sandboxed->Label, {{"task", call.Request.TaskKey}});
  }
  call.EmitLine(proc::kStdout, PiSandboxNote(sandboxed->Label));
  proc::PartialOutput output = driver.Run(limit.Ctx(), call.Worker,
                                          {.Cmd = std::move(sandboxed->Cmd),
                                           .DeniedTcpPorts = std::move(sandboxed->DeniedTcpPorts),
                                           .Env = call.Env,
                                           .Resume = resume,
                                           .Invocation = call.Request});
  // Also after a run that ran out of time: what it committed is the task's.
  for (const gitops::RunBranch& branch : sandboxed->Branches) {
    // Detached, so that a call already cancelled does not stop the commits from being taken back.
    // A failure is only warned of, and the next branch still gets its turn.
    const CancelScope ctx = call.Ctx.Detached().WithTimeout(kTakeBackLimit);
    const Status taken = gitops::TakeBackBranch(ctx, branch);
    if (taken) continue;
    call.Warn(fmt::format("[pi] the run's commits stay off its task branch {}: {}", branch.Ref,
                          taken.error().Message()),
              {{"task", call.Request.TaskKey}});
  }
  return output;
}

}  // namespace

Spawned SpawnOnce(const AgentCall& call, bool resume) {
  const ActiveTimeout limit(call.Ctx, FromSeconds(60 * static_cast<double>(call.Request.TimeoutMinutes)));
  QuotaLatch latch(call);
  proc::PartialOutput output =
      call.Backend().DrivenOverRPC() ? RunPi(call, limit, resume) : RunOneShot(call, limit, latch);
  // Only a run that failed is marked as out of time; one that ended well just as the limit passed
  // keeps its success.
  if (output.Err && limit.Expired()) output.Err = kErrDeadlineExceeded;

  // Finds what was not judged live: the output of a Pi run, and overlong lines. A signal already
  // latched stays, and otherwise stdout goes before stderr.
  latch.Scan(output.Stdout);
  latch.Scan(output.Stderr);
  return {std::move(output), latch.Signal()};
}

}  // namespace qv::runner
