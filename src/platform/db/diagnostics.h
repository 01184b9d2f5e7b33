#pragma once

#include "base/error.h"

struct pg_conn;
struct pg_result;

// libpq's failures as errors, with a ServerError where the server spoke. Private to the package.
namespace qv::db {

Error StatementError(const pg_result* result);

// The connection must have been set to verbose errors: only then does libpq tell the code of a refused login.
Error ConnectError(const pg_conn* conn);

}  // namespace qv::db
