#pragma once

#include "base/context.h"
#include "desktop/frame/app.h"
#include "desktop/supervisor/status.h"

// The window's commands and exit guard that reach the supervisor.
namespace qv::host {

// The supervisor's live status once it runs; before, the slot's record or the empty one.
supervisor::ShellStatus ShellStatusNow(const frame::App& app);

// Queues a boot with reset while the supervisor runs; after a failed start it restarts the application.
void RetryBoot(frame::App& app);

// Sets the exit flag, asks the supervisor to stop its services and waits up to 120 s for that, on the
// context's clock, then for the steps that its boot abandoned, each of which ends within its own limit.
// Returns at once when the supervisor never ran; a start still under way then starts none.
void ExitPath(frame::App& app, const Context& ctx = Context::Background());

}  // namespace qv::host
