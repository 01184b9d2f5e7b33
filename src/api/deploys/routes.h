#pragma once

#include "api/deps.h"

// Describes and starts the deploy command of a repository, or of the system itself.
namespace qv::api::deploys {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::deploys
