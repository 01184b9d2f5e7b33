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

// Writes and removes a file of a few KiB in `folder`: a full disk still lets an empty file be made.
Status ProbeWrite(const std::string& folder);

// What a write that failed for want of room says: the folder whose disk is full and what to do.
Error DiskFull(const std::string& folder, const Error& error);

// Whether a file of a few KiB can be written in `folder` of the state root `root`; the failure is that of
// MakeStateFolder, or DiskFull.
Status ProbeWritable(const std::string& root, const std::string& folder);

// Makes the log and run folders, checks that they and the root can be written, copies the payload when the
// runtime's release.env differs from the one copied last, seeds the skills once and writes a starter .env
// when there is none.
Status RefreshRuntimePayload(const startup::ShellPaths& paths);

}  // namespace qv::database
