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

// Makes a folder of the state root `root`. A failure says what to do: a file that stands in its way is
// named, and otherwise the state folder is named as one that cannot be written.
Status MakeStateFolder(const std::string& root, const std::string& folder);

// Whether a file can be made in `folder` of the state root `root`; the failure is that of MakeStateFolder.
Status ProbeWritable(const std::string& root, const std::string& folder);

// Makes the log and run folders, checks that they and the root can be written, copies the payload when the
// runtime's release.env differs from the one copied last, seeds the skills once and writes a starter .env
// when there is none.
Status RefreshRuntimePayload(const startup::ShellPaths& paths);

}  // namespace qv::database
