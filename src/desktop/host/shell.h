#pragma once

#include <string>
#include <vector>

// The desktop shell as a program.
namespace qv::host {

// Runs the shell until SIGINT or SIGTERM, takes the exit path and gives the exit code. Without a window
// system the shell runs headless: its window records what it is sent.
int RunShell(const std::vector<std::string>& args);

}  // namespace qv::host
