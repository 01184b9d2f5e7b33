#pragma once

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "os/process_identity.h"

// Ending whole trees of processes, and waiting for one to vanish.
namespace qv::process {

using os::Pid;

// The tree under `root` in one snapshot, root first and then level by level. Each id is taken once, and a
// child only when it started no earlier than its parent, so that an id the system gave again to an
// unrelated later process does not pull in what that one started.
std::vector<Pid> TreeOf(const std::vector<os::ProcessIdentity>& snapshot, Pid root);

// Ends the process and its descendants, root first, and waits up to `limit` for the root to vanish. On
// Linux each gets SIGTERM and those still alive at the limit SIGKILL; on Windows each ends by force. Id 0
// and the shell's own id are left alone. Never fails.
void KillProcessTree(const Context& ctx, Pid pid, Duration limit);

// The polite stop of a supervised service: asks the process and its descendants to end (SIGTERM on Linux;
// Windows ends them by force) and waits up to `limit` for the root to vanish. Nothing is forced on Linux:
// the service keeps its grace, after which the supervisor's kill switch ends it.
void AskTreeToEnd(const Context& ctx, Pid pid, Duration limit);

// Asks each of these processes to end (SIGTERM on Linux, by force on Windows) and ends by force those
// still running at `limit`. A member counts as running only while its id names a process of the member's
// start time, so an id that the system gave again meanwhile is left alone. Id 0 and the shell's own id are
// skipped.
void EndProcesses(const Context& ctx, const std::vector<os::ProcessIdentity>& members, Duration limit);

// Whether the system lists the process at this moment.
bool ProcessExists(Pid pid);

// True once the process no longer exists, false when it still does at the limit. Looks every 100 ms.
bool WaitUntilGone(const Context& ctx, Pid pid, Duration limit);

}  // namespace qv::process
