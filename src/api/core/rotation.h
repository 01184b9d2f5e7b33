#pragma once

#include "api/deps.h"

namespace qv::api::core {

// Whether each step of each rotation profile could run right now. `pool` may be null.
Reply RotationAvailability(db::Pool* pool, const Request& request);

}  // namespace qv::api::core
