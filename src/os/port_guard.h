#pragma once

#include <string>
#include <vector>

// Keeping a child from connecting to chosen TCP ports: the kernel refuses the connection to the child and to
// everything it starts, on any address, with "Permission denied". Linux does it with Landlock's TCP rules,
// from kernel ABI 4 on; Windows cannot. From ABI 6 on the guard also bars the Unix sockets of the abstract
// namespace that processes outside it made.
namespace qv::os {

struct PortGuardSupport {
  bool Available = false;
  std::string Reason;  // Why not, when it is not.
  int Version = 0;     // Of the kernel's Landlock ABI; 0 without one.
};

// Asked of the kernel once; the same answer after that.
const PortGuardSupport& ProbePortGuard();

// The ports of `ports` that can be barred (1 to 65535), ascending, each once.
std::vector<int> GuardablePorts(const std::vector<int>& ports);

}  // namespace qv::os
