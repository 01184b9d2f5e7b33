#pragma once

#include "app/worker.h"

// A worker that was elevated for administration tasks gives those rights up once the tasks are done.
namespace qv::app {

// Starts WatchAdminElevation in such a worker, if it has a database.
void StartElevationWatcher(Worker& worker);

// Waits for the work to end, then asks the dashboard for a restart with normal rights. Returns when the
// dashboard has agreed or refused, or when the context ends.
void WatchAdminElevation(const Context& ctx, db::Execer& db, const config::Settings& settings,
                         const logging::Logger& log);

}  // namespace qv::app
