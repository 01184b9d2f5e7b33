#pragma once

#include <string>
#include <string_view>

#include "platform/proc/proc.h"

// The command lines of detached runs, in both shells.
namespace qv::deploy {

enum class Shell { kBash, kPowerShell };

// The shell that the default commands are written for on this system.
Shell NativeShell();

// Bash on Linux. On Windows bash only for a shell script, and only if there is one.
Shell ShellFor(std::string_view command);

// Whether the command's first word is a ".sh" file.
bool StartsWithShellScript(std::string_view command);

// The installation's scripts for an action. A deploy restarts only after a build that succeeded.
std::string DefaultCommand(Shell shell, std::string_view env, std::string_view action);

// Runs `command` and prints the exit marker on a line of its own, however the command ends.
proc::Argv Wrap(Shell shell, std::string_view command);

}  // namespace qv::deploy
