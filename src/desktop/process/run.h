#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/proc/proc.h"

// Short outside commands under a limit in whole seconds.
namespace qv::process {

struct ShellCommand {
  proc::Argv Argv;
  std::string WorkDir = {};
  // The whole environment; absent means the shell's own.
  std::optional<proc::Env> Env = {};
  // Standard input is the null device; an output that is not captured is discarded.
  bool CaptureStdout = true;
  bool CaptureStderr = true;
  // For a supervised child: both output streams are appended to this file, which is created with its
  // folders when missing. Empty discards them.
  std::string OutputLog = {};
};

struct CommandOutput {
  // -1 when a signal ended the program.
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// Runs the command to its end. Fails with the system's reason when it cannot start, and with "did not
// finish within Ns" when it overruns, after its whole process tree has been ended. A non-zero exit code is
// a result.
Result<CommandOutput> RunWithTimeout(const Context& ctx, const ShellCommand& command, int64_t limit_seconds);

// The exit status as the shell's messages write it: "exit code: 1" (hexadecimal with "0x" when its top bit
// is set), or "signal: 9" for a program that a signal ended.
std::string ExitStatusText(int32_t exit_code, std::optional<int> signal = std::nullopt);

}  // namespace qv::process
