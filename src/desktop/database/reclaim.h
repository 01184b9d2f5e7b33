#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "desktop/process/identity.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/status.h"

// children.lock: the supervised children recorded while the shell runs, so that the next start can stop those
// left behind by a shell that died. A recorded process is stopped only while it still runs the recorded
// program, and nothing is touched while a live native launcher owns the file.
namespace qv::database {

// The owner line of the file: "# owner", the owner's word ("desktop" or "native") and its pid.
struct LockOwner {
  std::string Word;
  uint32_t Pid = 0;
};

// A child line: kind, pid, program and, when known, the process's start time (0 otherwise).
struct LockedChild {
  std::string Kind;
  uint32_t Pid = 0;
  std::string Program;
  uint64_t Start = 0;
};

struct ChildrenLock {
  std::optional<LockOwner> Owner;  // The first owner line that fits.
  std::vector<LockedChild> Children;
};

// Whether the process still runs the child that the line records: its start time, when both are known,
// within a second of the recorded one and its name beginning with the program's, or else its name the
// program's; a name that the process table cut short counts as the program's for a process of the shell's
// user.
bool StillRuns(const LockedChild& child, const process::ProcessInfo& info);

// The file's lines; those of another shape are passed over.
ChildrenLock ParseChildrenLock(std::string_view text);

// Records the running children, or removes the file when there are none.
void RecordChildren(const startup::ShellContext& shell,
                    const std::map<supervisor::ChildKind, uint32_t>& children);

// The pid of a live native launcher that owns the lock file, or nothing.
std::optional<uint32_t> NativeOwner(const std::string& path);

// Stops the stale worker and dashboard that the file names and gives the recorded database server's pid,
// which it leaves alone.
std::optional<uint32_t> ReclaimChildren(const Context& ctx, const startup::ShellContext& shell);

// The start-up notes' texts by key.
std::vector<std::string> ExtraDegraded(const startup::ShellContext& shell);

}  // namespace qv::database
