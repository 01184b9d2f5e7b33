#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/context.h"

// quorvantelisk-admin db: whether a PostgreSQL server can hold the system's database, and provisioning its
// role and database. The findings are exit codes; the application URL is all that provision prints on
// standard output, and the administrator login comes on standard input.
namespace qv::admin::db {

// Returns on success; every failure and finding ends the process.
void RunDB(const Context& ctx, const std::vector<std::string>& args);

// What `db --help` and `db <command> --help` print.
dispatch::Help Help();

}  // namespace qv::admin::db
