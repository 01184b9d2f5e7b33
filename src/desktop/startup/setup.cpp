/*
 * Prepares everything the shell needs before it starts its services, and gathers it in one
 * ShellContext. SetupShell first lets older layouts be moved, then reads .env, settles which
 * PostgreSQL is used, if any, and finally builds the children's variables from the result. Later
 * steps rely on earlier ones, so the order matters. Failures of the helper programs do not stop
 * it: they end as log lines, as notes for the user or in PgProblem.
 */
#include "desktop/startup/setup.h"

#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/process/run.h"
#include "desktop/startup/childenv.h"
#include "desktop/startup/installed.h"
#include "desktop/startup/migrate.h"
#include "desktop/startup/pgsearch.h"
#include "desktop/supervisor/record.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::startup {
namespace {

constexpr uint16_t kDefaultSttPort = 8790;
// SetupShell waits for this lookup, so it can delay the start by this long.
constexpr int64_t kSecretsLookupSeconds = 15;
constexpr int64_t kLauncherSeconds = 600;

std::string_view Tag() { return frame::kTarget; }

// An older native install kept everything in one folder; its launcher script moves it into the shared layout.
void MigrateFlatNativeInstall(const Context& ctx, const std::string& runtime) {
  const std::string parent = path::Dir(runtime);
  // A runtime at the root of a drive is its own parent and has no folder above it to move.
  if (!os::kWindows || parent.empty() || parent == runtime) return;
  const std::string script = path::Join(runtime, "quorvantelisk.ps1");
  // Both must be there: the worker program in the parent shows a flat install, and the script is
  // what moves it. Otherwise this returns without a log line.
  if (!os::IsFile(WorkerExePath(parent)) || !os::IsFile(script)) return;
  frame::Info(Tag(), fmt::format("[Migrate] A flat native install is in {}; moving it into the shared layout",
                                 parent));
  // No one can answer a prompt here, hence -NonInteractive. The execution policy is set for this
  // one process and leaves the machine's setting alone.
  const auto ran =
      process::RunWithTimeout(ctx,
                              {.Argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                        "Bypass", "-File", script, "migrate-layout", "--dir", parent}},
                              kLauncherSeconds);
  if (!ran) {
    frame::Warn(Tag(), fmt::format("[Migrate] Cannot run {}: {}", script, ran.error().Message()));
    return;
  }
  for (const std::string_view line : Lines(utf8::Repair(ran->Stdout))) {
    const std::string_view trimmed = Trim(line);
    // The script's output is copied to the log, so credentials inside URLs are masked first.
    if (!trimmed.empty()) frame::Info(Tag(), fmt::format("[Migrate] {}", url::RedactUrlCredentials(trimmed)));
  }
  if (ran->ExitCode != 0) {
    frame::Warn(Tag(),
                fmt::format("[Migrate] migrate-layout exited {}: {}", process::ExitStatusText(ran->ExitCode),
                            url::RedactUrlCredentials(Trim(utf8::Repair(ran->Stderr)))));
  }
}

// An empty value gives the fallback too, the same reading of empty settings as in BuildShellPaths.
std::string NonEmptyOr(const EnvValues& values, std::string_view key, std::string fallback) {
  const auto value = Lookup(values, key);
  return value && !value->empty() ? std::string(*value) : std::move(fallback);
}

// Whether the secrets store names a database, so that no private cluster is wanted.
bool SecretsStoreHasDatabase(const Context& ctx, const ShellPaths& paths, const EnvValues& values) {
  const std::string key_file = NonEmptyOr(values, "VAULT_KEY_FILE", path::Join(paths.Home, "vault.key"));
  const std::string vault_file = NonEmptyOr(values, "VAULT_FILE", path::Join(paths.Home, "vault.json.enc"));
  const std::string admin = AdminExePath(paths.Runtime);
  // Without a vault or the admin program there is nothing to ask, and no process is started.
  if (!os::IsFile(vault_file) || !os::IsFile(admin)) return false;
  // The child inherits the shell's environment, with the paths worked out here set over it, so
  // that it opens the vault tested above and not one named by inherited variables.
  proc::Env env = proc::Env::Current();
  env.Set("QUORVANTELISK_ROOT", paths.Root);
  env.Set("QUORVANTELISK_ENV_FILE", paths.EnvFile);
  env.Set("VAULT_KEY_FILE", key_file);
  env.Set("VAULT_FILE", vault_file);
  env.Set("QUORVANTELISK_DESKTOP", "1");
  const auto ran =
      process::RunWithTimeout(ctx,
                              {.Argv = {admin, "vault", "get", "global/DATABASE_URL", "--reveal"},
                               .WorkDir = paths.Root,
                               .Env = std::move(env),
                               .CaptureStderr = false},
                              kSecretsLookupSeconds);
  if (!ran) {
    frame::Warn(Tag(), fmt::format("[Shell] cannot ask the secrets store for DATABASE_URL: {}",
                                   ran.error().Message()));
    return false;
  }
  // The output is the secret itself: it is only tested for being empty and never logged. A failed
  // lookup counts as no database, which keeps the private cluster.
  if (ran->ExitCode != 0 || Trim(utf8::Repair(ran->Stdout)).empty()) return false;
  frame::Info(Tag(),
              "[Shell] DATABASE_URL is in the secrets store: using that database, not a private cluster");
  return true;
}

}  // namespace

std::optional<uint16_t> LocalSttPort(const EnvValues& values) {
  if (const auto on_device = Lookup(values, "DICTATION_ON_DEVICE")) {
    // Only these three words, in any case and with spaces around them, switch the service off; an
    // empty or unknown value leaves it on.
    const std::string off = ToLower(Trim(*on_device));
    if (off == "0" || off == "off" || off == "false") return std::nullopt;
  }
  uint16_t port = kDefaultSttPort;
  if (const auto value = Lookup(values, "DICTATION_LOCAL_PORT")) {
    std::string_view digits = Trim(*value);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Leading zeros are dropped before the length test, so "+08790" becomes "8790" and passes.
    // Text made of zeros alone leaves nothing here and is read as 0.
    const std::string_view significant = TrimLeft(digits, "0");
    const auto number = significant.empty() ? std::optional<uint64_t>(0) : ParseUint(significant);
    // Anything that is not a decimal number up to 65535 keeps the default: "70000" has five digits
    // but is too large, and "87a" is not decimal.
    if (decimal && significant.size() <= 5 && number && *number <= 65535)
      port = static_cast<uint16_t>(*number);
  }
  // The console's dictation offer points it at the shell's own service, which then stays on.
  if (const auto url = Lookup(values, "DICTATION_STT_URL");
      url && !IsBlank(*url) && Trim(*url) != LocalSttUrl(port)) {
    // A URL that is not the local service's own, for the port settled above, means dictation is
    // served elsewhere. With local port 9000, a local URL naming 8790 counts as elsewhere too.
    return std::nullopt;
  }
  return port;
}

std::shared_ptr<ShellContext> SetupShell(const Context& ctx, frame::App& app, const std::string& runtime_in) {
  const std::string runtime = SimplifyPath(runtime_in);
  const std::string root = StateRoot();
  auto context = std::make_shared<ShellContext>();
  // The status is shown before the move starts, and only when there is desktop data to move.
  if (HasDesktopData(root)) {
    const supervisor::ShellStatus preparing{.State = supervisor::ServiceState::kStarting,
                                            .Phase = "preparing",
                                            .Message = "Moving your data into the shared folder…"};
    if (const auto state = app.State<supervisor::SupervisorState>())
      supervisor::SetShellStatus(*state, preparing);
    app.Emit(supervisor::kStatusEvent, supervisor::ShellStatusToJson(preparing)).Ignore();
  }
  // Both moves come before .env is read, so that the settings are taken from the layout they leave
  // behind.
  if (auto note = MigrateDesktopFolder(ctx, root)) context->SetNote("layout", std::move(*note));
  MigrateFlatNativeInstall(ctx, runtime);
  const bool native = RecordInstall(InstallRecordPath());

  // The .env path depends on the root alone, so a first layout without values is enough to find
  // the file. The real layout follows with the values read from it.
  const EnvFile env_file = ReadEnvFile(BuildShellPaths(root, runtime, {}, native).EnvFile);
  const EnvValues& values = env_file.Values;
  ShellPaths paths = BuildShellPaths(root, runtime, values, native);
  std::vector<std::string> warnings = env_file.Warnings;

  const auto data_setting = Lookup(values, "BUNDLED_PG_DATA");
  // A data folder set by hand asks for the private cluster, so the store is not consulted. Nor is
  // it when Pg is already absent, on a native install or with DATABASE_URL in .env.
  if (paths.Pg && (!data_setting || data_setting->empty()) && SecretsStoreHasDatabase(ctx, paths, values)) {
    paths.Pg.reset();
  }
  std::optional<std::string> pg_problem;
  if (paths.Pg && !HasPostgresPrograms(paths.Pg->BinDir)) {
    PgSearch search = FindInstalledPostgres(ctx, *paths.Pg);
    // When nothing suitable was found, BinDir keeps naming the planned folder.
    if (search.BinDir) paths.Pg->BinDir = *search.BinDir;
    pg_problem = std::move(search.Problem);
  }
  std::optional<std::string> program_dir;
  if (paths.Pg) {
    if (os::IsFile(PgProgram(paths.Pg->BinDir, "postgres"))) {
      program_dir = paths.Pg->BinDir;
      // With a postgres program in place the problem is a warning, not an obstacle. An installed
      // PostgreSQL without pgvector ends as the "pg-system" note, and the exchange empties
      // pg_problem so that PgProblem stays unset. With no program there, the text is kept and goes
      // out as PgProblem.
      if (pg_problem) {
        frame::Warn(Tag(), fmt::format("[Shell] {}", *pg_problem));
        context->SetNote("pg-system", *std::exchange(pg_problem, std::nullopt));
      }
    }
  } else {
    pg_problem.reset();
  }
  // Runs after the search, so that a warning about BUNDLED_PG_DIR names the folder in use instead.
  for (std::string& warning : CheckPgSettings(values, program_dir)) warnings.push_back(std::move(warning));

  const EnvValues release = ReadEnvValues(path::Join(runtime, "release.env"));
  const std::optional<EnvValues> cluster =
      paths.Pg ? ReadClusterEnv(paths.Pg->EnvFile) : std::optional<EnvValues>();
  ServicePorts ports = ReadServicePorts(values);
  for (std::string& warning : ports.Warnings) warnings.push_back(std::move(warning));
  if (!warnings.empty()) {
    for (const std::string& warning : warnings) frame::Warn(Tag(), fmt::format("[Shell] .env: {}", warning));
    // Each warning gets its own log line, but the user sees them joined in one note.
    context->SetNote("env", fmt::format("Some settings were not applied: {}.", Join(warnings, "; ")));
  }

  // Has to be set before BuildChildEnv, which is given the same port for the children's variables.
  context->LocalSttPort = LocalSttPort(values);
  context->ChildEnv = BuildChildEnv({.Paths = paths,
                                     .Values = values,
                                     .Release = release,
                                     .Cluster = cluster,
                                     .WebPort = ports.WebPort,
                                     .WorkerPort = ports.WorkerPort,
                                     .LocalSttPort = context->LocalSttPort,
                                     .Path = os::Getenv("PATH")});
  frame::Info(Tag(),
              fmt::format("[Shell] state root {}, runtime {}, native install: {}", root, runtime, native));
  // ChildEnvLogText masks secrets such as DATABASE_URL, so the variables must not be logged
  // directly.
  frame::Info(Tag(), fmt::format("[Shell] child env: {}", ChildEnvLogText(context->ChildEnv)));
  // Moved only now, because BuildChildEnv above still reads `paths`.
  context->Paths = std::move(paths);
  context->PgProblem = std::move(pg_problem);
  context->WebPort = ports.WebPort;
  context->WorkerPort = ports.WorkerPort;
  return context;
}

}  // namespace qv::startup
