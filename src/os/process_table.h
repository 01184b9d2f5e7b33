#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

// Processes known only by their id.
namespace qv::os {

using Pid = int64_t;

struct ProcessEntry {
  Pid ID = 0;
  // The arguments joined by blanks. Empty where the system does not show them.
  std::string CommandLine;
};

// The processes that run at this moment.
std::vector<ProcessEntry> ListProcesses();

// The environment that the process was started with, as "NAME=value" entries. Empty where it cannot be
// read, as for other users' processes.
std::vector<std::string> ProcessEnvironment(Pid pid);

// Whether the process runs, whoever owns it. One that has ended but is not yet reaped does not.
bool ProcessAlive(Pid pid);

// Ends one process by force.
Status KillProcess(Pid pid);

// Asks one process to end in its orderly way: SIGTERM on Linux. Windows has no such request for a process
// without a window, so there it ends by force.
Status AskProcessToEnd(Pid pid);

// Ends a process and its descendants by force, also those in a group or session of their own.
// The calling process is spared.
Status KillProcessTree(Pid pid);

}  // namespace qv::os
