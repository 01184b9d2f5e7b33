#pragma once

#include <optional>
#include <string>

#include "desktop/startup/paths.h"

// postgres.env, the private cluster's connection file: the only copy of its password, which the worker, the
// admin tool and the schema step all take from there.
namespace qv::database {

// Why nothing can reach the existing cluster through its connection file, and what to do about it: a file
// that is missing, cannot be read, or lacks the port, the password or the database's address. A missing file
// is no problem when `url_elsewhere`, a DATABASE_URL of the shared .env that names the database instead.
std::optional<std::string> ConnectionFileProblem(const startup::PgPaths& pg, bool url_elsewhere);

}  // namespace qv::database
