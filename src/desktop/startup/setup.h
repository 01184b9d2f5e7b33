#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

namespace qv::startup {

// Prepares everything the shell needs before a service starts: records the install, reads the shared .env,
// decides on the private cluster and its PostgreSQL, settles the ports and builds the children's
// environment. Problems are logged or kept as notes; a context comes back in every case. Runs once, on a
// thread that may block.
std::shared_ptr<ShellContext> SetupShell(const Context& ctx, frame::App& app, const std::string& runtime);

// The port of the shell's own speech-to-text service from the .env values, or nothing when the console's
// dictation is off or points elsewhere.
std::optional<uint16_t> LocalSttPort(const EnvValues& values);

}  // namespace qv::startup
