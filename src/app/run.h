#pragma once

#include "base/result.h"

namespace qv::app {

// Runs the worker until it is told to stop. It fails only when the configuration cannot be loaded or the
// port cannot be served; a service that cannot start is logged and left out.
Status Run();

}  // namespace qv::app
