#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/proc/env.h"

// The installation's maintenance scripts that may be run on request. Nothing outside this list can be.
namespace qv::scripts {

struct Script {
  std::string Key;
  std::string File;  // In the checkout's "scripts" folder, without ".ps1" (Windows) or ".sh".
  std::vector<std::string> Args;
  bool Detached = false;  // It takes the worker down, so the worker cannot wait for it.
};

std::vector<std::string> Keys();
std::optional<Script> Lookup(std::string_view key);

// Finds the script file under QUORVANTELISK_ROOT, the working directory or one of the two folders above it.
Result<std::string> Path(std::string_view file);

struct Invocation {
  std::vector<std::string> Argv;
  std::string WorkDir;  // The checkout that holds the script.
};

// The environment that a script runs with: this process's, less each variable that the state folder's files
// hold with the same value, since a script reads its settings there itself, and with the state folder and its
// settings file named by absolute paths. So a script is handed only the settings it could not read itself.
proc::Env Environment();

// The command line that runs the script: PowerShell on Windows, else bash with the switches in GNU form.
Result<Invocation> Command(const Script& script);

}  // namespace qv::scripts
