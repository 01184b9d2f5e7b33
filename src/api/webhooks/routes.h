#pragma once

#include "api/deps.h"

// The webhook deliveries that the dashboard forwards.
namespace qv::api::webhooks {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::webhooks
