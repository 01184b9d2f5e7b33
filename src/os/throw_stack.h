#pragma once

#include <span>
#include <string>

// What CatchCrash needs from the system. By the time a handler runs the stack is unwound, so each
// system's body records the return addresses at the moment of the throw.
namespace qv::os::internal {

inline constexpr int kMaxStackFrames = 64;

// Forgets this thread's last throw and makes sure that the next one is recorded.
void WatchThrows();

// The return addresses of this thread's last throw, innermost first.
std::span<void* const> LastThrowStack();

// Names the code at `address` as well as the running program can.
std::string DescribeFrame(const void* address);

}  // namespace qv::os::internal
