#pragma once

#include "api/deps.h"
#include "artifacts/imagewatch/watch_set.h"

// The state of a task's image watch.
namespace qv::api::artifacts {

// Serves the watches of `watches`, by default the worker's.
void RegisterImageWatch(Router& router, const Deps& deps,
                        const imagewatch::WatchSet& watches = imagewatch::RunningWatches());

}  // namespace qv::api::artifacts
