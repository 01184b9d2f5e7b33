/*
 * Builds the command lines for detached runs in Bash and PowerShell. DefaultCommand composes the
 * calls of the installation's scripts, ShellFor picks the shell for a given command, and Wrap puts
 * the command into a script that ends by printing its exit code after the marker, which
 * ParseExitLine reads back from the log.
 */
#include "context/deploy/shell.h"

#include <fmt/format.h>

#include "base/text.h"
#include "context/deploy/deploy.h"
#include "os/system.h"

namespace qv::deploy {
namespace {

// {0} is the command and {1} the marker.
constexpr std::string_view kBashWrapper = R"(trap 'printf "\n{1}%s\n" "$?"' EXIT
{0}
)";
// Doubled braces are literal ones for fmt. An exception is printed and becomes code 1.
// $LASTEXITCODE is null until a native program has run, and that counts as 0.
constexpr std::string_view kPowerShellWrapper =
    "try {{\n{0}\n}} catch {{ Write-Output ($_ | Out-String); $global:LASTEXITCODE = 1 }} "
    "finally {{ $__rc = $LASTEXITCODE; if ($null -eq $__rc) {{ $__rc = 0 }}; Write-Output \"`n{1}$__rc\" }}";

std::string_view FirstToken(std::string_view command) {
  const std::string_view line = Trim(FirstLine(Trim(command)));
  // Cuts at the same quote that opened the word, so "my dir/x.sh" a gives my dir/x.sh.
  if (line.starts_with('"') || line.starts_with('\'')) return Cut(line.substr(1), line.substr(0, 1)).Before;
  return line.substr(0, line.find_first_of(" \t"));
}

std::string ScriptCall(Shell shell, std::string_view script) {
  if (shell == Shell::kBash) return fmt::format("./scripts/{}.sh", script);
  return fmt::format(R"(powershell -NoProfile -ExecutionPolicy Bypass -File .\scripts\{}.ps1)", script);
}

std::string_view EnvSwitch(Shell shell, std::string_view env) {
  const bool dev = NormalizeEnv(env) == "dev";
  if (shell == Shell::kBash) return dev ? "--dev" : "--prod";
  return dev ? "-Dev" : "-Prod";
}

}  // namespace

Shell NativeShell() { return os::kWindows ? Shell::kPowerShell : Shell::kBash; }

Shell ShellFor(std::string_view command) {
  return StartsWithShellScript(command) && proc::LookPath("bash") ? Shell::kBash : NativeShell();
}

bool StartsWithShellScript(std::string_view command) { return EndsWithFold(FirstToken(command), ".sh"); }

std::string DefaultCommand(Shell shell, std::string_view env, std::string_view action) {
  action = NormalizeAction(action);
  // A migration takes no environment switch.
  if (action == kActionMigrate) return ScriptCall(shell, "migrate");
  const std::string build = fmt::format("{} {}", ScriptCall(shell, "build"), EnvSwitch(shell, env));
  if (action == kActionBuild) return build;

  const std::string restart = fmt::format("{} {}", ScriptCall(shell, "restart"), EnvSwitch(shell, env));
  if (shell == Shell::kBash) return fmt::format("{} && {}", build, restart);
  // Windows PowerShell has no && operator, so the build's exit code is tested instead.
  return fmt::format("{}; if ($LASTEXITCODE -eq 0) {{ {} }}", build, restart);
}

proc::Argv Wrap(Shell shell, std::string_view command) {
  if (shell == Shell::kBash) return {"bash", "-lc", fmt::format(kBashWrapper, command, kExitMarker)};
  return {"powershell", "-NoProfile", "-Command", fmt::format(kPowerShellWrapper, command, kExitMarker)};
}

}  // namespace qv::deploy
