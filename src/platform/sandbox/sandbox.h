#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The operating-system sandbox around the Pi agent. On Linux it is bubblewrap for the files, with the
// kernel's Landlock barring TCP ports where the kernel has it; Windows has none. Callers ask Available first
// and decide what its absence means to them.
namespace qv::sandbox {

// The name of a mechanism; empty means none.
using Kind = std::string;

// Files and ports both.
inline constexpr std::string_view kBwrapLandlock = "bwrap+landlock";
// Files alone: loopback ports stay reachable.
inline constexpr std::string_view kBwrap = "bwrap";

// Every path is absolute.
// A folder to write that the program finds at `At` and that lies at `From`, so that the program sees none of
// what others keep at `At`. `At` must be a folder. One that is `ReadOnly` the program may only read there.
struct ShownFolder {
  std::string At;
  std::string From;
  bool ReadOnly = false;
};

struct Policy {
  std::vector<std::string> WriteDirs;  // Must not be empty.
  std::vector<ShownFolder> ShownFolders;
  // Hidden with what they hold, but for the folders to write and to read inside them.
  std::vector<std::string> DenyPaths;
  // Readable, as the rest of the file system is, also inside a denied path.
  std::vector<std::string> ReadDirs;
  // Local TCP ports: those of services that the program must not reach, such as the database's and the
  // worker's own, and those of listeners kept for it, which stay open to it.
  std::vector<int> ServicePorts;
  std::vector<int> WorkerPorts;
  std::string Worktree;  // May be empty.
};

struct Availability {
  sandbox::Kind Kind;
  // Why there is none, or what the kind cannot do here; empty for a sandbox that does all.
  std::string Reason;
};

// Probed once, the first time it is asked: the same answer for the life of the process.
Availability Available();

// How to start a program in the sandbox.
struct Wrapped {
  std::vector<std::string> Cmd;
  // For the start of Cmd (proc::RunOptions): the policy's ports to deny, when the kind can bar them.
  std::vector<int> DeniedTcpPorts;
};

// Runs `argv` under the policy; `run_dir` is the run's own folder, which the program may write. Fails for an
// invalid policy and for a kind that this system does not have.
Result<Wrapped> Wrap(const Kind& kind, const std::vector<std::string>& argv, std::string_view run_dir,
                     const Policy& policy);

// The real paths to deny so that nothing under `root` is reachable but the allowed paths inside it: every
// sibling on the way to one of them, or the root itself.
std::vector<std::string> DenyExcept(std::string_view root, const std::vector<std::string>& allowed);

}  // namespace qv::sandbox
