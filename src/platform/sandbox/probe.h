#pragma once

#include <string>

#include "base/result.h"
#include "os/port_guard.h"
#include "platform/sandbox/sandbox.h"

namespace qv::sandbox::internal {

// What the probe found on this machine.
struct Findings {
  std::string Bwrap;  // The program's path; empty when it is not installed.
  Status Trial;       // Of bwrap's starting a program in an empty sandbox.
  os::PortGuardSupport Ports;
  // Of the same trial under the port guard, as Pi is started, when the kernel has one: a guarded program may
  // gain no privileges, which a bwrap that needs them to make its namespaces then lacks.
  Status GuardedTrial;
};

Availability Judge(const Findings& found);

// The findings and judgement of the first call, on a system other than Windows.
struct Probed {
  Findings Found;
  Availability Verdict;
};
const Probed& ProbeOnce();

}  // namespace qv::sandbox::internal
