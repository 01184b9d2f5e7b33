#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "os/handle.h"

// The kernel's Landlock, as far as the port guard uses it. Debian's kernel headers predate its TCP rules, so
// the few records of its interface that are needed are spelt out in the body.
namespace qv::os::internal {

// A ruleset that lets every TCP port be connected to but `denied`, which GuardablePorts has given. Building
// one takes a rule a port, so the last one built is kept for the next start that asks for the same ports.
Result<std::shared_ptr<const Handle>> PortGuardRuleset(const std::vector<int>& denied);

// Puts the calling process under the ruleset for good. Only async-signal-safe calls, for a child between
// fork and exec. Gives 0 or an errno.
int EnterRuleset(int ruleset);

}  // namespace qv::os::internal
