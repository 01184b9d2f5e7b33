#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "os/process_table.h"

namespace qv::test {

// The running processes whose environment holds `entry` ("NAME=value"). A program started with a mark of the
// test's own passes it on to all that it starts, so that none of them can be overlooked once it is gone.
inline std::vector<os::Pid> ProcessesWith(std::string_view entry) {
  std::vector<os::Pid> found;
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    const std::vector<std::string> env = os::ProcessEnvironment(process.ID);
    if (std::ranges::find(env, entry) != env.end() && os::ProcessAlive(process.ID))
      found.push_back(process.ID);
  }
  return found;
}

// The running processes whose command line holds `text`: for a program that passes on no environment, such as
// one in a sandbox, a mark in the arguments of what it runs.
inline std::vector<os::Pid> ProcessesNaming(std::string_view text) {
  std::vector<os::Pid> found;
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    if (process.CommandLine.contains(text) && os::ProcessAlive(process.ID)) found.push_back(process.ID);
  }
  return found;
}

}  // namespace qv::test
