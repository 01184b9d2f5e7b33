#pragma once

#include <string_view>

#include "base/result.h"

// The paths under which an agent may file an artifact. Both separators count on every system.
namespace qv::artifactpath {

// Accepts a relative path without ".." that is not Secret. The error is written for the agent.
Status Check(std::string_view path);

// Whether the path names a credentials file or lies in a credentials folder.
bool Secret(std::string_view path);

}  // namespace qv::artifactpath
