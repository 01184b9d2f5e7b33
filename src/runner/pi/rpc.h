#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/proc/proc.h"

namespace qv::runner {

// One session of Pi in its RPC mode. The callbacks may be empty, and are called on the thread of RunPiRPC.
struct PiRun {
  proc::Argv Cmd;
  std::vector<int> DeniedTcpPorts;  // Those of the sandbox around Cmd.
  proc::Env Env;                    // Complete.
  std::string Cwd;
  std::string Prompt;
  std::string SessionID;
  bool Resume = false;
  int64_t MaxTurns = 0;  // No limit below 1.
  // Takes the operator's pending text, if there is any. Asked every two seconds while the agent works.
  std::function<std::string()> Poll;
  // Called once at the end, however that comes, with the polled texts that did not reach the agent.
  std::function<void(std::string_view text)> Undelivered;
  // Gets the progress, redacted.
  std::function<void(std::string_view line)> Line;
};

// Drives the session to its end. Stdout is the JSON of a vendors::PiEnvelope, and ExitCode is 0 unless Pi
// ended before the run had settled. When Pi cannot be started or `ctx` ends, which kills its process tree,
// there is Err, an ExitCode of -1 and no envelope.
proc::PartialOutput RunPiRPC(const Context& ctx, const PiRun& run);

}  // namespace qv::runner
