#pragma once

#include <string>

#include "base/result.h"
#include "desktop/startup/paths.h"

// The copies of the application's shipped folders in the state root, refreshed when the release changes.
namespace qv::database {

// The line of a new shared .env.
inline constexpr std::string_view kStarterEnv =
    "# Quorvantelisk (desktop and native share this file). Edit freely; the app never rewrites it.\n";

// Copies a folder tree over `target`, keeping what only the target has. A missing source copies nothing.
Status CopyTree(const std::string& source, const std::string& target);

// Makes the log and run folders, copies the payload when the runtime's release.env differs from the one
// copied last, seeds the skills once and writes a starter .env when there is none.
Status RefreshRuntimePayload(const startup::ShellPaths& paths);

}  // namespace qv::database
