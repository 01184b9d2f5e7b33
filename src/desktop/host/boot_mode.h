#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"

// Whether this boot attaches to a dashboard that somebody else serves, or runs the shell's own services.
namespace qv::host {

// Attaches to a dashboard that answers, waits up to 90 s for one that the native launcher or the logon task
// is starting, and otherwise prepares the private cluster for the shell's own services. Fails with a text
// for the user when the native install claims the services but its dashboard does not come up, or when
// the cluster cannot be prepared.
Result<supervisor::BootMode> DecideBootMode(const Context& ctx, frame::App& app,
                                            startup::ShellContext& shell);

// Shows the text as the "waiting" phase of a boot in progress, or clears both; only while it is starting.
void SetBootWaitMessage(frame::App& app, startup::ShellContext& shell,
                        const std::optional<std::string>& text);

}  // namespace qv::host
