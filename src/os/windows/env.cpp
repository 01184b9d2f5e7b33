/*
 * Reads and changes the process's environment and answers questions about its surroundings:
 * folders, program, machine, user and limits. Text crosses between the callers' narrow strings and
 * the system's wide ones at each call, and nothing is cached here, so a change made through Setenv
 * shows in the next LookupEnv or Environ. Names that fail the shared check never reach the system:
 * a lookup finds nothing, Setenv reports an error, and the other two setters do nothing.
 */
#include "os/env.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/scope_exit.h"
#include "os/env_name.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/windows/security.h"
#include "os/windows/win32.h"

// Windows guards the process's variables with a lock of its own. The C runtime's getenv() reads a copy
// taken at start-up and does not see these changes.
namespace qv::os {

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!internal::IsVariableName(name)) return std::nullopt;
  const std::wstring wide = ToWide(name);
  bool missing = false;
  const std::wstring value = QueryText([&](wchar_t* text, DWORD size) {
    // A length of zero means either an empty variable or a missing one, and only the last error
    // tells them apart. Clearing it first keeps an older "not found" from making an empty variable
    // look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), text, size);
    missing = length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
    return length;
  });
  if (missing) return std::nullopt;
  return FromWide(value);
}

Status Setenv(std::string_view name, std::string_view value) {
  // The system reads the value up to its first NUL, so "a\0b" would be stored as "a" without an
  // error.
  if (!internal::IsVariableName(name) || value.contains('\0')) {
    return SystemError(ERROR_INVALID_PARAMETER, "setenv", name);
  }
  if (!SetEnvironmentVariableW(ToWide(name).c_str(), ToWide(value).c_str())) return LastError("setenv", name);
  return {};
}

void Unsetenv(std::string_view name) {
  // A null value deletes the variable.
  if (internal::IsVariableName(name)) SetEnvironmentVariableW(ToWide(name).c_str(), nullptr);
}

void MirrorToCLibrary(std::string_view name, const std::optional<std::string>& value) {
  if (!internal::IsVariableName(name)) return;
  ::_wputenv_s(ToWide(name).c_str(), ToWide(value.value_or("")).c_str());
}

std::vector<std::string> Environ() {
  std::vector<std::string> entries;
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  const ScopeExit release([block] { FreeEnvironmentStringsW(block); });
  // The block is a run of NUL-terminated entries closed by an empty one: for "A=1\0B=2\0\0" the
  // steps land on "A=1", "B=2" and then the empty entry that ends the loop.
  for (std::wstring_view entry = block; !entry.empty(); entry = entry.data() + entry.size() + 1) {
    // "=C:=C:\dir" is the shell's note of a drive's working directory, not a variable.
    if (!entry.starts_with(L'=')) entries.push_back(FromWide(entry));
  }
  return entries;
}

std::string TempRoot() {
  return path::Clean(FromWide(QueryText([](wchar_t* text, DWORD size) { return GetTempPathW(size, text); })));
}

std::string UserRuntimeDir() {
  const auto dir = UserCacheDir();
  // Empty when the cache folder is unknown or does not exist; nothing is created here.
  return dir && IsDir(*dir) ? *dir : std::string();
}

Result<std::string> Getwd() {
  const std::wstring dir =
      QueryText([](wchar_t* text, DWORD size) { return GetCurrentDirectoryW(size, text); });
  if (dir.empty()) return LastError("getwd");
  return FromWide(dir);
}

Status Chdir(std::string_view path) {
  const std::wstring native = TRY(NativePath("chdir", path));
  if (!SetCurrentDirectoryW(native.c_str())) return LastError("chdir", path);
  return {};
}

Result<std::string> Executable() {
  const std::wstring program =
      QueryText([](wchar_t* text, DWORD size) { return GetModuleFileNameW(nullptr, text, size); });
  if (program.empty()) return LastError("find the running program");
  return FromWide(program);
}

std::string MachineArch() {
  // An x64 program under emulation sees the machine's own architecture only in these.
  const std::string named = Getenv("PROCESSOR_ARCHITECTURE") + Getenv("PROCESSOR_ARCHITEW6432");
  // Joining the two values lets one search cover both: "AMD64" and "ARM64" give "AMD64ARM64",
  // hence arm64.
  return named.find("ARM64") != std::string::npos ? "arm64" : "amd64";
}

Result<std::string> Hostname() {
  std::wstring name(256, L'\0');
  // Goes in as the buffer's capacity and comes back as the name's length without its NUL, which is
  // why the result is cut to it.
  auto length = static_cast<DWORD>(name.size());
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &length)) {
    return LastError("hostname");
  }
  return FromWide({name.data(), length});
}

Result<std::string> UserName() { return AccountName(TRY(CurrentUserSid())); }

Result<std::string> HomeDirOf(std::string_view user) {
  return Errorf("the home folder of user {} is not known on Windows", user);
}

int Getpid() { return static_cast<int>(GetCurrentProcessId()); }

size_t OpenFileLimit() { return SIZE_MAX; }

size_t RaiseOpenFileLimit(size_t) { return SIZE_MAX; }

size_t LowerOpenFileLimit(size_t) { return SIZE_MAX; }

// Counts processors across all groups, since one group holds at most 64. The call returns 0 on
// failure, which becomes 1.
int CpuCount() { return std::max(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS))); }

}  // namespace qv::os
