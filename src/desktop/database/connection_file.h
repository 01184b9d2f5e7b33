#pragma once

#include <optional>
#include <string>

#include "desktop/startup/paths.h"

// postgres.env, the private cluster's connection file: the only copy of its password, which the worker, the
// admin tool and the schema step all take from there.
namespace qv::database {

// Why nothing can reach the existing cluster through its connection file, and what to do about it; nothing
// when the file names the port, the password and the database's address, or when there is no such file.
std::optional<std::string> ConnectionFileProblem(const startup::PgPaths& pg);

}  // namespace qv::database
