#pragma once

#include "app/worker.h"
#include "scheduler/services.h"

namespace qv::app {

// `services` with the jobs of the evaluation store: the poll of pull requests and the backfill. Unchanged in
// a worker without a database.
scheduler::Services WithMetricsJobs(Worker& worker, scheduler::Services services);

}  // namespace qv::app
