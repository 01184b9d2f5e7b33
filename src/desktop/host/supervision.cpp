#include "desktop/host/supervision.h"

#include <chrono>
#include <thread>

#include "desktop/frame/log.h"
#include "desktop/host/service_host.h"
#include "desktop/supervisor/supervise.h"

namespace qv::host {

void StartSupervisor(frame::App& app, std::shared_ptr<startup::ShellContext> shell) {
  const std::shared_ptr<supervisor::SupervisorState> state = app.State<supervisor::SupervisorState>();
  if (!state) return;
  supervisor::SupervisorHandles handles{
      .Queue = supervisor::MakeCommandQueue(),
      .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(supervisor::ShellStatus{}),
      .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  auto record = std::make_shared<supervisor::SupervisorRecord>();
  record->Host = std::make_shared<ShellServiceHost>(app, std::move(shell));
  record->Handles = handles;
  handles.Queue->TrySend(supervisor::Boot{});
  const std::shared_ptr<supervisor::CommandQueue> queue = handles.Queue;
  // Stored before the supervisor runs, since the exit closes the slot: a start that comes after the exit
  // began would boot the services of an application that is going away.
  if (!state->StoreHandles(std::move(handles))) {
    if (state->Handles()) {
      frame::Error(frame::Target("supervisor"), "[Supervisor] Supervisor already started");
    } else {
      frame::Info(frame::Target("supervisor"), "[Supervisor] Not started: the shell is stopping");
    }
    return;
  }

  const Context ctx = Context::Background();
  std::thread([ctx, record] { supervisor::SuperviseServices(ctx, *record); }).detach();
  std::thread([ctx, queue] {
    std::jthread ticker = supervisor::StartTicker(ctx, std::chrono::seconds(15), queue);
    ticker.join();
  }).detach();
}

}  // namespace qv::host
