#pragma once

#include <string>
#include <vector>

// A child that ends with this process by force is started through a guard: this same program, run anew, which
// starts the child and stays its parent. The guard gets the parent-death signal and adopts every orphan below
// the child, so that whatever the child started ends with this process too, also what left the child's
// session. It also ends those descendants when the child exits, as a job object does on Windows.
namespace qv::os::internal {

// The program that a guard runs.
inline constexpr const char* kGuardImage = "/proc/self/exe";
// The descriptor of the guard on which it reports its child's start, as a GuardReport.
inline constexpr int kGuardReport = 3;

struct GuardReport {
  int Error = 0;  // An errno; 0 once the child runs.
  int Child = 0;  // Its process id.
};

// Whether this program can serve as a guard: its main began with StartProgram.
bool CanGuard();

// The arguments that start a guard of `program`, the resolved path of argv[0].
std::vector<std::string> GuardArgv(const std::string& program, const std::vector<std::string>& argv);

// The parent-death signal of a guard, which no one else sends.
int GuardDeathSignal();

// Called first by StartProgram. When this program was started as a guard, it guards and never returns.
void ServeAsGuardIfAsked(int argc, char** argv);

// Ends every descendant of this process by force, also those in a group or session of their own.
void KillOwnDescendants();

}  // namespace qv::os::internal
