#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"

// The native install's logon task "Quorvantelisk", which starts its services through the launcher script
// at logon. Only Windows has it; elsewhere every query is absent.
namespace qv::host {

struct NativeTaskInfo {
  std::optional<int64_t> LastResult;
  // "Running", "Ready", "Disabled", or the scheduler's column as printed.
  std::string Status;
  // "Enabled" or "Disabled", or the scheduler's column as printed.
  std::string State;
  std::optional<std::string> LauncherScript;
};

struct Healthy {};
struct Disabled {};
struct MissingScript {
  std::string Path;
};
using LogonTaskHealth = std::variant<Healthy, Disabled, MissingScript>;

// The script after "-file" (any case) in a command line: quoted, or up to the next white space.
std::optional<std::string> LauncherScriptPath(std::string_view command_line);

// The answers of PowerShell's scheduled-task query (one JSON object) and of schtasks.exe's CSV listing.
std::optional<NativeTaskInfo> ParsePowerShellTask(std::string_view output);
std::optional<NativeTaskInfo> ParseSchtasksCsv(std::string_view output);

LogonTaskHealth AssessLogonTask(const NativeTaskInfo& info);

// The last run ended with a failure code, and the task does not run now.
bool LastRunFailed(const NativeTaskInfo& info);

std::optional<NativeTaskInfo> QueryLogonTask(const Context& ctx);

// The logon task runs, or was started; repairs one whose launcher script is gone through the runtime's own.
bool EnsureLogonTaskRunning(const Context& ctx, const std::string& runtime);

bool LogonTaskFailed(const Context& ctx);

}  // namespace qv::host
