/*
 * Turns the shell's context into the command, the port check and the stop of a supervised child.
 * For the database, shell.DbPlan decides: StartCluster alone yields a command and a port check,
 * and only an AlreadyRunning server marked as owned is stopped as foreign. The worker's handover
 * rests on a marker file in RunDir, which StopForeign acts on and ChildCommand clears before a new
 * worker starts.
 */
#include "desktop/host/children.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "desktop/database/admin.h"
#include "desktop/database/cluster.h"
#include "desktop/database/pgtool.h"
#include "desktop/host/earlier_worker.h"
#include "desktop/process/identity.h"
#include "desktop/process/tree.h"
#include "os/fs.h"
#include "os/socket.h"
#include "os/system.h"

namespace qv::host {
namespace {

using supervisor::ChildKind;

constexpr Duration kTreeKillWait = std::chrono::milliseconds(100);
constexpr Duration kPortProbeLimit = std::chrono::seconds(1);

std::string HandoverMarker(const startup::ShellContext& shell) {
  return path::Join(shell.Paths.RunDir, "worker_handover");
}

process::ShellCommand ServiceCommand(const startup::ShellContext& shell, proc::Argv argv,
                                     std::string work_dir, std::string_view log_name) {
  proc::Env env = proc::Env::Current();
  // Laid over the inherited environment, with the token set last, so the order decides which value
  // a child sees.
  env.SetAll(database::AdminToolEnv(shell));
  // The token that the shell signs with, also where the secrets store could not keep it.
  if (const std::optional<std::string> token = shell.ApiToken.Copy()) env.Set("INTERNAL_API_TOKEN", *token);
  return {.Argv = std::move(argv),
          .WorkDir = std::move(work_dir),
          .Env = std::move(env),
          .OutputLog = path::Join(shell.Paths.LogsDir, log_name)};
}

}  // namespace

std::optional<process::ShellCommand> ChildCommand(const startup::ShellContext& shell, ChildKind kind) {
  const startup::ShellPaths& paths = shell.Paths;
  switch (kind) {
    case ChildKind::kDb: {
      if (!paths.Pg) return std::nullopt;
      const std::optional<supervisor::DbPlan> plan = shell.DbPlan.Copy();
      if (!plan || !std::holds_alternative<supervisor::StartCluster>(*plan)) return std::nullopt;
      // The server does not go through ServiceCommand, so it gets neither the services'
      // environment nor the token.
      process::ShellCommand command = database::PgToolCommand(*paths.Pg, "postgres");
      command.Argv.insert(command.Argv.end(), {"-D", paths.Pg->DataDir});
      command.OutputLog = paths.Pg->LogFile;
      return command;
    }
    case ChildKind::kWorker:
      // This changes the disk: a call made just to look at the command also drops a pending
      // handover. A failed removal does not stop the worker's start.
      os::Remove(HandoverMarker(shell)).Ignore();
      return ServiceCommand(shell, {startup::WorkerExePath(paths.Runtime)}, paths.Root, "worker.log");
    case ChildKind::kWeb:
      // "server.js" is relative and resolves against the working directory, apps/web in the
      // runtime.
      return ServiceCommand(
          shell, {path::Join(paths.Runtime, "node", fmt::format("node{}", os::kExeSuffix)), "server.js"},
          path::Join(paths.Runtime, "apps", "web"), "web.log");
  }
  return std::nullopt;
}

std::optional<std::string> HeldPort(const Context& ctx, const startup::ShellContext& shell, ChildKind kind) {
  if (kind == ChildKind::kDb) {
    const std::optional<supervisor::DbPlan> plan = shell.DbPlan.Copy();
    if (!shell.Paths.Pg || !plan || !std::holds_alternative<supervisor::StartCluster>(*plan))
      return std::nullopt;
    return database::HeldClusterPort(*shell.Paths.Pg);
  }
  const bool worker = kind == ChildKind::kWorker;
  const uint16_t port = worker ? shell.WorkerPort : shell.WebPort;
  // The cheap test comes first; listeners are looked up only when the port cannot be bound.
  if (os::CanListenOnLoopback(port)) return std::nullopt;
  const std::vector<process::ProcessInfo> listeners =
      worker ? WorkerPortListeners(ctx, shell) : process::ListenersOn(port);
  // A port that no listener holds is only closing: the service binds it all the same.
  if (std::ranges::none_of(listeners, [](const auto& holder) { return holder.Pid != 0; }) &&
      !os::LoopbackExchange(ctx.WithTimeout(kPortProbeLimit), port, "", 0)) {
    // Needs both signs: no listener with a known pid, and no connection within a second. A holder
    // whose pid the system hides still accepts a connection and is reported.
    return std::nullopt;
  }
  return fmt::format(
      "port {} that the {} needs is in use by {}: stop that program, or set {} in {} to a free port, then "
      "Retry",
      port, worker ? "worker" : "dashboard", process::PortHolders(port, listeners),
      worker ? "WORKER_PORT" : "WEB_PORT", shell.Paths.EnvFile);
}

void StopProcess(const Context& ctx, const startup::ShellContext& shell, ChildKind kind, uint32_t pid) {
  // Without cluster paths even a database child falls through to the process tree below.
  if (kind == ChildKind::kDb && shell.Paths.Pg) {
    database::StopClusterServer(ctx, *shell.Paths.Pg, pid);
    return;
  }
  process::AskTreeToEnd(ctx, static_cast<process::Pid>(pid), kTreeKillWait);
}

void StopForeign(const Context& ctx, startup::ShellContext& shell, ChildKind kind) {
  // A worker without the marker drops to the kind check below and is left alone.
  if (kind == ChildKind::kWorker && HandoverRequested(shell)) {
    ReleaseDashboardWorker(ctx, shell);
    return;
  }
  if (kind != ChildKind::kDb || !shell.Paths.Pg) return;
  const std::optional<supervisor::DbPlan> plan = shell.DbPlan.Copy();
  // Points into the local copy of the plan, which must outlive it.
  const auto* running = plan ? std::get_if<supervisor::AlreadyRunning>(&*plan) : nullptr;
  if (running && running->Owned) database::StopCluster(ctx, *shell.Paths.Pg);
}

// Only the file's existence counts; its content is not read.
bool HandoverRequested(const startup::ShellContext& shell) { return os::Exists(HandoverMarker(shell)); }

}  // namespace qv::host
