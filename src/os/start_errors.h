#pragma once

#include <string_view>

#include "base/result.h"
#include "os/process.h"

// Why a command does not start, in the same words on every system.
namespace qv::os::internal {

// Refuses what the system would silently cut short: a NUL in an argument, the folder or the environment.
Status CheckCommand(const Command& command);

Error NotFound(std::string_view program);

// The system may report a missing working folder as it does a missing program. This tells them apart, and
// marks the latter as kErrExecutableNotFound.
Error StartError(const Command& command, const Error& reported);

}  // namespace qv::os::internal
