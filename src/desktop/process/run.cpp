/*
 * Runs a command under a context that ends at the limit, and words exit statuses for messages.
 */
#include "desktop/process/run.h"

#include <chrono>

#include <fmt/format.h>

namespace qv::process {

Result<CommandOutput> RunWithTimeout(const Context& ctx, const ShellCommand& command, int64_t limit_seconds) {
  const CancelScope limited = ctx.WithTimeout(std::chrono::seconds(limit_seconds));
  proc::RunOptions options{
      .WorkDir = command.WorkDir, .Env = command.Env, .DiscardStderr = !command.CaptureStderr};
  if (!command.CaptureStdout) options.KeepLast = 0;
  auto output = proc::Run(limited, command.Argv, options);
  // The limited context also ends when the caller's does, so the overrun message needs the
  // caller's to be still live; a cancelled caller gets the run's own error.
  if (!output) {
    // The run ends its process tree when its context ends.
    if (!ctx.Done() && limited.Done()) return Errorf("did not finish within {}s", limit_seconds);
    return output.error();
  }
  return CommandOutput{
      .ExitCode = output->ExitCode, .Stdout = std::move(output->Stdout), .Stderr = std::move(output->Stderr)};
}

std::string ExitStatusText(int32_t exit_code, std::optional<int> signal) {
  if (signal) return fmt::format("signal: {}", *signal);
  // The cast prints the bits without a minus sign: -1073741819 becomes 0xc0000005.
  if (exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<uint32_t>(exit_code));
  return fmt::format("exit code: {}", exit_code);
}

}  // namespace qv::process
