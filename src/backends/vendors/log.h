#pragma once

#include "platform/logging/logger.h"

namespace qv::vendors {

// The package's own logger.
inline logging::Logger Log() { return logging::Default().With({{"component", "backends"}}); }

}  // namespace qv::vendors
