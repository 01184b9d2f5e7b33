#include "runner/pi/rpc.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/proc/duplex.h"
#include "runner/core/failure_text.h"
#include "runner/pi/dialogue.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

constexpr Duration kPollInterval = 2s;
constexpr Duration kShutdownGrace = 3s;
constexpr size_t kMaxWaitingCommands = 256;

// Writes to Pi from a thread of its own, so that a Pi that does not read cannot stall the reading of its
// output. Destroying it ends Pi, if that has not happened yet.
class CommandWriter {
 public:
  CommandWriter(const Context& ctx, proc::Duplex& pi) : pi_(pi), thread_([this, ctx] { Write(ctx); }) {}
  ~CommandWriter() {
    commands_.Close();
    pi_.Kill();
  }

  // Drops the command when Pi is that far behind.
  void Post(std::string command) { commands_.TrySend(std::move(command)); }

 private:
  void Write(const Context& ctx) {
    while (const auto command = commands_.Receive(ctx)) {
      if (!pi_.Send(*command)) return;
    }
  }

  proc::Duplex& pi_;
  Channel<std::string> commands_{kMaxWaitingCommands};
  std::jthread thread_;
};

// A tail that has lost its start may begin with the rest of a secret, which nobody would recognise.
std::string RedactedStderr(const proc::Duplex& pi) {
  const std::string tail = pi.Stderr();
  const size_t doubtful = pi.StderrFull() ? std::min(vault::LongestValue(), tail.size()) : 0;
  return vault::RedactRange(tail, doubtful, tail.size()).Text;
}

// Returns when the dialogue is finished or Pi has gone. Fails when the context ends first.
Status Converse(const Context& ctx, proc::Duplex& pi, PiDialogue& dialogue) {
  dialogue.Open();
  for (;;) {
    const CancelScope interval = ctx.WithTimeout(kPollInterval);
    Result<std::string> line;
    while ((line = pi.Lines().Receive(interval))) {
      dialogue.Handle(*line);
      if (dialogue.Finished()) return {};
    }
    TRY(ctx.Check());
    if (line.Is(kErrChannelClosed)) return {};
    dialogue.Steer();
  }
}

proc::PartialOutput Drive(const Context& ctx, proc::Duplex& pi, PiDialogue& dialogue) {
  if (const Status conversed = Converse(ctx, pi, dialogue); !conversed) {
    pi.Kill();
    pi.Exited().Wait(ctx.Detached()).Ignore();
    return {{.ExitCode = -1, .Stderr = RedactedStderr(pi)}, conversed.error()};
  }

  const int exit_code = pi.Shutdown(kShutdownGrace);
  proc::PartialOutput output;
  output.Stderr = RedactedStderr(pi);
  if (!dialogue.Finished() && !dialogue.Settled()) {
    dialogue.Fail(fmt::format("Pi exited before the run settled (exit {}): {}", exit_code,
                              StderrExcerpt(output.Stderr)));
    output.ExitCode = Or(exit_code, 1);
  }
  output.Stdout = json::Encode(dialogue.Envelope());
  return output;
}

}  // namespace

proc::PartialOutput RunPiRPC(const Context& ctx, const PiRun& run) {
  const auto started = proc::RunDuplex(
      ctx, run.Cmd,
      {.WorkDir = run.Cwd, .Env = run.Env, .EndsWithParent = true, .DeniedTcpPorts = run.DeniedTcpPorts});
  if (!started) return {{.ExitCode = -1}, started.error()};
  proc::Duplex& pi = **started;

  CommandWriter writer(ctx, pi);
  PiDialogue dialogue(run, [&](std::string command) { writer.Post(std::move(command)); });
  proc::PartialOutput output = Drive(ctx, pi, dialogue);
  dialogue.ReportUndelivered();
  return output;
}

}  // namespace qv::runner
