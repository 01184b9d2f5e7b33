#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The environment and identity of this process. Every function may be called from any thread.
namespace qv::os {

// Names ignore case on Windows. Getenv is empty for a variable that is not set.
std::optional<std::string> LookupEnv(std::string_view name);
std::string Getenv(std::string_view name);
// Refuses an empty name, "=" in the name and NUL anywhere.
Status Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);
// Makes the C library's own copy of the variable match: on Windows its getenv() and time functions read a
// copy taken at start-up, which Setenv does not change (an empty or missing value removes it there).
// Elsewhere Setenv already changes the one copy, and this does nothing.
void MirrorToCLibrary(std::string_view name, const std::optional<std::string>& value);
// Every variable as "NAME=value".
std::vector<std::string> Environ();

// HOME; on Windows USERPROFILE.
Result<std::string> HomeDir();
// XDG_CONFIG_HOME or ~/.config; on Windows APPDATA.
Result<std::string> UserConfigDir();
// XDG_CACHE_HOME or ~/.cache; on Windows LOCALAPPDATA.
Result<std::string> UserCacheDir();
// XDG_DATA_HOME or ~/.local/share; on Windows LOCALAPPDATA.
Result<std::string> UserDataDir();
// The system's folder for temporary files.
std::string TempRoot();
// The folder in which this user's running programs keep their locks and sockets, empty when the system
// gives none: on Linux XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's that no one
// else may write to; on Windows the user's local application data folder.
std::string UserRuntimeDir();

Result<std::string> Getwd();
Status Chdir(std::string_view path);

// The absolute path of the running program.
Result<std::string> Executable();
Result<std::string> Hostname();
// The processor architecture of the machine, whatever this build was made for: "amd64", "arm64", or the
// system's own word for another.
std::string MachineArch();
// The account that the process runs as; on Windows "DOMAIN\name".
Result<std::string> UserName();
// The home folder that the user database gives the named account. Windows keeps none such and fails.
Result<std::string> HomeDirOf(std::string_view user);
int Getpid();
// How many files and sockets the process may hold open at once. Windows sets no such limit.
size_t OpenFileLimit();
// Raises that limit towards `wanted`, as far as the system lets this process, and gives the new limit.
size_t RaiseOpenFileLimit(size_t wanted);
// Lowers it to `wanted` when it is higher, and gives the new limit. The processes started from now on
// inherit it.
size_t LowerOpenFileLimit(size_t wanted);
// The processors that the process may use; at least 1.
int CpuCount();

}  // namespace qv::os
