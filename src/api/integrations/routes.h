#pragma once

#include "api/deps.h"

// Issue-tracker integrations: the connector kinds, a connection test, previews and syncs, and their history.
namespace qv::api::integrations {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::integrations
