#pragma once

#include "admin/dispatch/dispatch.h"
#include "base/context.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin migrate: the schema step that the desktop shell runs before it starts the worker.
namespace qv::admin::migrate {

// Applies the embedded migrations and returns the exit code: 0 up to date, 1 applying failed, 3 no database
// configured or reachable, 4 the database was migrated by a newer build.
int RunMigrate(const Context& ctx, const logging::Logger& log);

// What `migrate --help` prints.
dispatch::Help Help();

}  // namespace qv::admin::migrate
