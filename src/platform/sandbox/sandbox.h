#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The operating-system sandbox around the Pi agent. No supported system has a mechanism for it, so callers
// ask Available first and decide what its absence means to them.
namespace qv::sandbox {

// The name of a mechanism; empty means none.
using Kind = std::string;

// Every path is absolute.
struct Policy {
  std::vector<std::string> WriteDirs;  // Must not be empty.
  std::vector<std::string> DenyPaths;
  std::vector<int> DenyPorts;  // Local TCP ports.
  std::vector<int> AllowPorts;
  std::string Worktree;  // May be empty.
};

struct Availability {
  sandbox::Kind Kind;
  std::string Reason;  // Why there is none.
};

Availability Available();

// The command line that runs `argv` under the policy. Fails for an invalid policy and for a kind that this
// system does not have.
Result<std::vector<std::string>> Wrap(const Kind& kind, const std::vector<std::string>& argv,
                                      std::string_view run_dir, const Policy& policy);

// The real paths to deny so that nothing under `root` is reachable but the allowed paths inside it: every
// sibling on the way to one of them, or the root itself.
std::vector<std::string> DenyExcept(std::string_view root, const std::vector<std::string>& allowed);

}  // namespace qv::sandbox
