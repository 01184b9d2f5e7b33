#pragma once

#include "api/deps.h"

// The settings page: showing, saving and applying the configuration, and trying a database connection.
namespace qv::api::env {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::env
