#pragma once

#include <string>

#include "base/context.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

// One desktop notification per new build, with the command that installs it.
namespace qv::host {

// A desktop notification titled "Quorvantelisk".
void ShowNotification(frame::App& app, std::string body);

// Asks the worker for its update status and announces a build newer than any announced before and not
// dismissed, remembering it in the run folder's release_notified. Nothing is asked where a program of another
// user holds the worker's port.
void CheckReleaseOnce(const Context& ctx, frame::App& app, const startup::ShellContext& shell);

// The first check after 120 s, then one an hour, until the context ends.
void CheckReleaseNotice(const Context& ctx, frame::App& app);

}  // namespace qv::host
