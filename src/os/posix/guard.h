#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// A child that ends with this process by force is started through a guard, which stays its parent. The guard
// gets the parent-death signal and adopts every orphan below the child, so that whatever the child started
// ends with this process too, also what left the child's session. It also ends those descendants when the
// child exits, as a job object does on Windows.
//
// The guard is forked from this process and starts the child at once, so that the child's start does not wait
// for a program to load. It watches on its own for a moment; a child that runs longer, or leaves something
// behind, it watches as this same program run anew.
namespace qv::os::internal {

// The program that a guard runs.
inline constexpr const char* kGuardImage = "/proc/self/exe";
// The descriptor of the forked guard on which it reports its child's start, as a GuardReport.
inline constexpr int kGuardReport = 3;

struct GuardReport {
  int Error = 0;  // An errno; 0 once the child runs.
  int Child = 0;  // Its process id.
};

// Whether this program can serve as a guard: its main began with StartProgram.
bool CanGuard();

// The arguments of the guard run anew for a child with these: they leave room for the ids of the child and of
// the guard's parent and for the child's wait status, which the forked guard writes in, and name the
// child's, for `ps` to show.
std::vector<std::string> GuardArgv(const std::vector<std::string>& argv);

// Makes the calling process, just forked from `parent`, the guard of `program`: it starts the program, tells
// of the start on kGuardReport, and guards it, if need be as this program run anew with `guard_argv`, made
// by GuardArgv. Called with every signal blocked and at its default action, and with no descriptor open but
// the standard streams and kGuardReport; async-signal-safe throughout.
[[noreturn]] void BecomeGuard(const char* program, char* const* argv, char* const* envp,
                              char* const* guard_argv, pid_t parent);

// The parent-death signal of a guard, which no one else sends.
int GuardDeathSignal();

// Called first by StartProgram. When this program was run anew as a guard, it guards and never returns.
void ServeAsGuardIfAsked(int argc, char** argv);

// Ends every descendant of this process by force, also those in a group or session of their own.
void KillOwnDescendants();

}  // namespace qv::os::internal
