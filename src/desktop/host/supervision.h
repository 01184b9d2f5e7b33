#pragma once

#include <memory>

#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

namespace qv::host {

// Starts the supervisor of the shell's services and its 15 s health ticker, queues the first boot and then
// makes the supervisor's handles visible to the window. Both threads live as long as the shell.
void StartSupervisor(frame::App& app, std::shared_ptr<startup::ShellContext> shell);

}  // namespace qv::host
