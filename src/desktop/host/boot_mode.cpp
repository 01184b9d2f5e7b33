#include "desktop/host/boot_mode.h"

#include <chrono>

#include <fmt/format.h>

#include "base/path.h"
#include "desktop/database/admin.h"
#include "desktop/database/cluster.h"
#include "desktop/database/reclaim.h"
#include "desktop/frame/log.h"
#include "desktop/host/children.h"
#include "desktop/host/earlier_worker.h"
#include "desktop/host/native_task.h"
#include "desktop/host/publication.h"
#include "desktop/link/http.h"
#include "desktop/process/identity.h"

namespace qv::host {
namespace {

constexpr Duration kProbeLimit = std::chrono::seconds(5);
constexpr Duration kWaitLimit = std::chrono::seconds(90);
constexpr Duration kProbePause = std::chrono::seconds(1);

// Only a dashboard of the shell's own user is attached: what another user serves on the port is sent
// nothing, not even the probe, and the port is then named as held when the shell's own services start.
bool DashboardAnswers(const Context& ctx, uint16_t port) {
  if (!process::NoOtherUserOn(port)) return false;
  const std::optional<link::HttpAnswer> answer =
      link::SendHttpRequest(ctx, kProbeLimit, port, "GET", "/api/version", {}, std::nullopt);
  return answer && answer->Status >= 200 && answer->Status <= 299;
}

// A blocking job whose failure counts as the negative answer.
template <class T>
T OrElse(T otherwise, const std::function<T()>& job) {
  try {
    return job();
  } catch (const std::exception&) {
    return otherwise;
  }
}

// The blocking steps run to their end even when the boot abandons the decision meanwhile; the decision then
// records nothing of what they found.
Result<supervisor::BootMode> Attach(const Context& ctx, startup::ShellContext& shell) {
  TRY(ctx.Check());
  frame::Info(frame::kTarget,
              fmt::format("[Shell] A dashboard already answers on {}: attach mode", shell.WebPort));
  *shell.OwnsServices.Lock() = false;
  OrElse<bool>(false, [&] {
    database::EnsureApiToken(ctx.Detached(), shell, false);
    return true;
  });
  return supervisor::BootMode::kAttachToDashboard;
}

Result<supervisor::BootMode> OwnServices(const Context& ctx, startup::ShellContext& shell) {
  TRY(ctx.Check());
  Result<supervisor::DbPlan> plan = [&]() -> Result<supervisor::DbPlan> {
    try {
      return database::EnsurePrivateCluster(ctx.Detached(), shell);
    } catch (const std::exception& failure) {
      return Error(failure.what());
    }
  }();
  TRY(ctx.Check());
  // Each failure names the step that it stops, for the window to mark.
  if (!plan) return plan.error().WithDetail(supervisor::ChildKind::kDb);
  // A port that another program holds ends the start here, where the window offers Retry, rather than at
  // that service's turn, after the database and the schema, and again at every try of the boot. The
  // preparation has stopped what earlier runs of the shell left on them; a worker of an earlier run on the
  // worker's port is left to FreeWorkerPort, which stops it when the worker's turn comes.
  for (const supervisor::ChildKind kind : {supervisor::ChildKind::kWorker, supervisor::ChildKind::kWeb}) {
    if (kind == supervisor::ChildKind::kWorker && EarlierWorkerHolds(ctx, shell)) continue;
    if (std::optional<std::string> held = HeldPort(ctx, shell, kind)) {
      frame::Warn(frame::kTarget, fmt::format("[Shell] Not starting the services: {}", *held));
      return Error(std::move(*held)).WithDetail(kind);
    }
  }
  TRY(ctx.Check());
  *shell.DbPlan.Lock() = std::move(*plan);
  *shell.OwnsServices.Lock() = true;
  return supervisor::BootMode::kOwnServices;
}

}  // namespace

Result<supervisor::BootMode> DecideBootMode(const Context& ctx, frame::App& app,
                                            startup::ShellContext& shell) {
  const uint16_t port = shell.WebPort;
  if (DashboardAnswers(ctx, port)) return Attach(ctx, shell);

  std::string awaited;
  bool logon_task = false;
  const std::optional<uint32_t> owner = OrElse<std::optional<uint32_t>>(
      std::nullopt, [&] { return database::NativeOwner(path::Join(shell.Paths.RunDir, "children.lock")); });
  if (owner) {
    awaited = fmt::format("the native launcher (pid {})", *owner);
  } else if (OrElse<bool>(false,
                          [&] { return EnsureLogonTaskRunning(ctx.Detached(), shell.Paths.Runtime); })) {
    awaited = "the Quorvantelisk logon task";
    logon_task = true;
  } else {
    return OwnServices(ctx, shell);
  }

  frame::Info(frame::kTarget,
              fmt::format("[Shell] {} runs the services; waiting for its dashboard on {}", awaited, port));
  SetBootWaitMessage(app, shell,
                     fmt::format("Waiting for {} to start Quorvantelisk (up to {}s)\u2026", awaited,
                                 std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count()));
  const Instant deadline = ctx.Steady() + kWaitLimit;
  bool up = false;
  while (!ctx.Done()) {
    if (DashboardAnswers(ctx, port)) {
      up = true;
      break;
    }
    if (ctx.Steady() >= deadline || !Sleep(ctx, kProbePause)) break;
  }
  TRY(ctx.Check());
  SetBootWaitMessage(app, shell, std::nullopt);
  if (up) return Attach(ctx, shell);
  if (logon_task && OrElse<bool>(false, [&] { return LogonTaskFailed(ctx.Detached()); })) {
    TRY(ctx.Check());
    frame::Warn(frame::kTarget,
                "[Shell] The Quorvantelisk logon task's last run failed; running our own services");
    return OwnServices(ctx, shell);
  }
  return Error(
      fmt::format("{} runs the services but its dashboard does not answer on port {} yet \u2014 Retry, or "
                  "see {}",
                  awaited, port, path::Join(shell.Paths.LogsDir, "worker.log")));
}

void SetBootWaitMessage(frame::App& app, startup::ShellContext& shell,
                        const std::optional<std::string>& text) {
  const std::shared_ptr<supervisor::SupervisorState> state = app.State<supervisor::SupervisorState>();
  if (!state) return;
  const std::shared_ptr<const supervisor::SupervisorHandles> handles = state->Handles();
  if (!handles || !handles->LiveStatus) return;
  supervisor::ShellStatus snapshot;
  {
    auto live = handles->LiveStatus->Lock();
    if (live->State != supervisor::ServiceState::kStarting) return;
    live->Phase = text ? std::optional<std::string>("waiting") : std::nullopt;
    live->Message = text;
    snapshot = *live;
  }
  PublishStatus(app, shell, snapshot);
}

}  // namespace qv::host
