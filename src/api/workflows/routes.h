#pragma once

#include "api/deps.h"

// Workflows and their templates: started, followed, steered and removed by the operator.
namespace qv::api::workflows {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::workflows
