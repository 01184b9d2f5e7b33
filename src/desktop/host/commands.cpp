#include "desktop/host/commands.h"

#include <chrono>

#include "desktop/frame/log.h"
#include "desktop/supervisor/record.h"

namespace qv::host {
namespace {

constexpr auto kExitWait = std::chrono::seconds(120);

std::shared_ptr<const supervisor::SupervisorHandles> Handles(const frame::App& app) {
  const auto state = app.State<supervisor::SupervisorState>();
  return state ? state->Handles() : nullptr;
}

}  // namespace

supervisor::ShellStatus ShellStatusNow(const frame::App& app) {
  if (const auto handles = Handles(app)) return handles->LiveStatus->Copy();
  const auto state = app.State<supervisor::SupervisorState>();
  return state ? supervisor::SlotStatus(*state) : supervisor::ShellStatus{};
}

void RetryBoot(frame::App& app) {
  if (const auto handles = Handles(app)) {
    // What mends a failed start is mostly a setting in .env, which only a new start of the whole shell
    // reads: a boot of the supervisor alone would meet the same failure again.
    if (handles->LiveStatus->Lock()->State == supervisor::ServiceState::kCrashed) {
      frame::Info(frame::Target("commands"),
                  "[Shell] Retry after a failed start: restarting the app, which reads its settings again");
      app.RequestRestart();
      return;
    }
    // A closed queue means the supervisor has ended; the command is dropped.
    (void)handles->Queue->TrySend(supervisor::Boot{.Reset = true});
    return;
  }
  const auto state = app.State<supervisor::SupervisorState>();
  if (state && supervisor::SlotStatus(*state).State == supervisor::ServiceState::kCrashed) {
    frame::Info(frame::Target("commands"), "[Shell] Retry after a failed start: restarting the app");
    app.RequestRestart();
  }
}

void ExitPath(frame::App& app, const Context& ctx) {
  const auto state = app.State<supervisor::SupervisorState>();
  const auto handles = state ? state->Close() : nullptr;
  if (!handles) return;
  handles->ExitFlag->store(true);
  auto reply = std::make_shared<Channel<bool>>(1);
  if (handles->Queue->TrySend(supervisor::Stop{.Reply = reply})) (void)reply->ReceiveFor(ctx, kExitWait);
  // A step that the boot abandoned runs on to its end, and it reaches into the application: it ends first.
  handles->Jobs->Join();
}

}  // namespace qv::host
