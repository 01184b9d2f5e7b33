#pragma once

#include "api/deps.h"

// Bug reports from the operator, relayed to the support service.
namespace qv::api::support {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::support
