#pragma once

#include "api/deps.h"

// Setting up the Pi agent. Every route also works without a database, and then sees no saved settings.
namespace qv::api::pi {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::pi
