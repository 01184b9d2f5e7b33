#pragma once

#include "api/deps.h"

namespace qv::api::gitpanel {

// Brings a repository up to date on this host: the mirror and the reference checkout of a hosted one, under
// its git lock, or the folder of a local one.
Reply Refresh(const Deps& deps, const Request& request);

}  // namespace qv::api::gitpanel
