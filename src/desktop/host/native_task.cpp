/*
 * Looks up the Windows logon task named Quorvantelisk, judges whether it can run, and repairs or
 * starts it. A query goes to PowerShell first and to schtasks second; both parsers fill the same
 * NativeTaskInfo, so the later judgements do not depend on which tool answered. When
 * EnsureLogonTaskRunning gives false, the task is not to be counted on, and the log messages for a
 * disabled or unrepaired task say that the shell runs its own services.
 */
#include "desktop/host/native_task.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/process/identity.h"
#include "desktop/process/run.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::host {
namespace {

// Each limit is for one call. A query that falls back to schtasks can take 20 + 60 = 80 s, and a
// start that also repairs the task up to 80 + 600 + 80 + 60 = 820 s.
constexpr int64_t kQuerySeconds = 20;
constexpr int64_t kToolSeconds = 60;
constexpr int64_t kLauncherSeconds = 600;
// The integer casts make the state and the result arrive as numbers, which ParsePowerShellTask
// relies on. With -ErrorAction Stop a missing task ends the script with an error instead of
// printing an object with empty fields. Only the task's first action is read.
constexpr std::string_view kQueryScript =
    "$t = Get-ScheduledTask -TaskPath '\\' -TaskName 'Quorvantelisk' -ErrorAction Stop; $i = $t | "
    "Get-ScheduledTaskInfo; [pscustomobject]@{ State = [int]$t.State; LastTaskResult = "
    "[int64]$i.LastTaskResult; "
    "Execute = [string]$t.Actions[0].Execute; Arguments = [string]$t.Actions[0].Arguments } | ConvertTo-Json "
    "-Compress";

// With equal lengths, a match of the prefix is a match of the whole.
bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && process::NameStartsWith(a, b);
}

std::optional<std::string> RunSchtasks(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "schtasks.exe");
  const auto ran =
      process::RunWithTimeout(ctx, {.Argv = std::move(args), .CaptureStderr = false}, kToolSeconds);
  if (!ran || ran->ExitCode != 0) return std::nullopt;
  return utf8::Repair(ran->Stdout);
}

}  // namespace

// Finds the script after -file in any letter case. The search runs on a lowered copy and the cut
// on the original, so the path keeps its case: -File "C:\a b\Run.ps1" -x gives C:\a b\Run.ps1.
// Without quotes the path ends at the first blank.
std::optional<std::string> LauncherScriptPath(std::string_view command_line) {
  const std::string lower = ToLower(command_line);
  const size_t at = lower.find("-file");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = TrimLeft(command_line.substr(at + 5));
  std::string_view script;
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    script = rest.substr(0, rest.find('"'));
  } else {
    const auto words = Fields(rest);
    script = words.empty() ? std::string_view() : words.front();
  }
  if (script.empty()) return std::nullopt;
  return std::string(script);
}

std::optional<NativeTaskInfo> ParsePowerShellTask(std::string_view output) {
  std::string text(Trim(utf8::Repair(output)));
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const auto value = json::Parse(text);
  if (!value || !value->IsObject()) return std::nullopt;
  const auto state = (*value)["State"].AsInt();
  if (!state) return std::nullopt;
  NativeTaskInfo info;
  if (auto result = (*value)["LastTaskResult"].AsInt()) {
    // Values above the signed 32-bit range are folded to their negative form, for example
    // 2147942402 - 4294967296 = -2147024894.
    info.LastResult = *result > 2147483647 ? *result - 4294967296 : *result;
  }
  const std::string command = fmt::format("{} {}", (*value)["Execute"].AsString().value_or(""),
                                          (*value)["Arguments"].AsString().value_or(""));
  info.Status = *state == 1 ? "Disabled" : *state == 4 ? "Running" : "Ready";
  info.State = *state == 1 ? "Disabled" : "Enabled";
  info.LauncherScript = LauncherScriptPath(command);
  return info;
}

std::optional<NativeTaskInfo> ParseSchtasksCsv(std::string_view output) {
  for (const std::string_view raw : Lines(output)) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.substr(0, 10) == "\"HostName\"") continue;
    if (line.size() < 2 || !line.starts_with('"') || !line.ends_with('"')) return std::nullopt;
    // Splitting at quote, comma, quote leaves a comma inside a field alone. The highest index read
    // below is 11, hence the minimum of 12 fields.
    const auto fields = Split(line.substr(1, line.size() - 2), "\",\"");
    if (fields.size() < 12) return std::nullopt;
    NativeTaskInfo info{.Status = std::string(Trim(fields[3])), .State = std::string(Trim(fields[11]))};
    info.LastResult = ParseInt(Trim(fields[6]));
    info.LauncherScript = LauncherScriptPath(fields[8]);
    return info;
  }
  return std::nullopt;
}

LogonTaskHealth AssessLogonTask(const NativeTaskInfo& info) {
  if (EqualAsciiFold(info.State, "Disabled") || EqualAsciiFold(info.Status, "Disabled")) return Disabled{};
  // A task whose command names no -file script counts as healthy, since there is no path to check.
  if (!info.LauncherScript || os::Exists(*info.LauncherScript)) return Healthy{};
  return MissingScript{*info.LauncherScript};
}

// While the task runs, the stored result is not held against it. A result that could not be read
// is no failure either, and neither are 0, 267009 and 267011.
bool LastRunFailed(const NativeTaskInfo& info) {
  if (EqualAsciiFold(info.Status, "Running")) return false;
  return info.LastResult && *info.LastResult != 0 && *info.LastResult != 267009 && *info.LastResult != 267011;
}

std::optional<NativeTaskInfo> QueryLogonTask(const Context& ctx) {
  if (!os::kWindows) return std::nullopt;
  const auto asked = process::RunWithTimeout(
      ctx,
      {.Argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::string(kQueryScript)},
       .CaptureStderr = false},
      kQuerySeconds);
  // A run that fails and output that does not parse both fall through to schtasks.
  if (asked && asked->ExitCode == 0) {
    if (auto info = ParsePowerShellTask(asked->Stdout)) return info;
  }
  const auto listed = RunSchtasks(ctx, {"/Query", "/TN", "Quorvantelisk", "/V", "/FO", "CSV", "/NH"});
  return listed ? ParseSchtasksCsv(*listed) : std::nullopt;
}

bool EnsureLogonTaskRunning(const Context& ctx, const std::string& runtime) {
  const auto info = QueryLogonTask(ctx);
  if (!info) return false;
  LogonTaskHealth health = AssessLogonTask(*info);
  if (std::holds_alternative<Disabled>(health)) {
    frame::Info(frame::kTarget, "[Shell] The Quorvantelisk logon task is disabled; running our own services");
    return false;
  }
  if (const auto* missing = std::get_if<MissingScript>(&health)) {
    frame::Warn(frame::kTarget,
                fmt::format("[Shell] The Quorvantelisk logon task runs {}, which does not exist; "
                            "re-registering it",
                            missing->Path));
    const std::string parent = path::Dir(runtime);
    const std::string script = path::Join(runtime, "quorvantelisk.ps1");
    if (!parent.empty() && parent != runtime && os::IsFile(script)) {
      const auto ran = process::RunWithTimeout(
          ctx,
          {.Argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                    script, "migrate-layout", "--dir", parent}},
          kLauncherSeconds);
      if (!ran) {
        frame::Warn(frame::kTarget, fmt::format("[Shell] Cannot run {}: {}", script, ran.error().Message()));
      } else if (ran->ExitCode != 0) {
        frame::Warn(frame::kTarget, fmt::format("[Shell] migrate-layout exited {}: {}",
                                                process::ExitStatusText(ran->ExitCode),
                                                url::RedactUrlCredentials(Trim(utf8::Repair(ran->Stderr)))));
      } else {
        frame::Info(frame::kTarget, "[Shell] Re-registered the Quorvantelisk logon task");
      }
    }
    // A second query decides whether the repair worked, not the launcher's exit code; it is also
    // made when the launcher was not run at all.
    const auto again = QueryLogonTask(ctx);
    if (!again || !std::holds_alternative<Healthy>(AssessLogonTask(*again))) {
      frame::Warn(frame::kTarget,
                  "[Shell] The Quorvantelisk logon task could not be repaired; running our own services");
      return false;
    }
  }
  if (EqualAsciiFold(info->Status, "Running")) return true;
  // True here means that schtasks exited with 0, not that the task's services already answer.
  return RunSchtasks(ctx, {"/Run", "/TN", "Quorvantelisk"}).has_value();
}

bool LogonTaskFailed(const Context& ctx) {
  const auto info = QueryLogonTask(ctx);
  return info && LastRunFailed(*info);
}

}  // namespace qv::host
