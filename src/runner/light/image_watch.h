#pragma once

#include <string>

#include "base/result.h"
#include "runner/light/task.h"

namespace qv::runner::light {

// Starts the watch of a task that calls the image skill, and gives the line with which it reports for duty.
// The watch outlives the run.
Result<std::string> StartImageWatch(const Task& task);

}  // namespace qv::runner::light
