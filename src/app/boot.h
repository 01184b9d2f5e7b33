#pragma once

#include <memory>

#include "app/worker.h"
#include "base/result.h"

namespace qv::app {

// Brings up what every service stands on: configuration, log, vault and database. Only a configuration that
// cannot be loaded is a failure.
Result<std::unique_ptr<Worker>> Boot();

}  // namespace qv::app
