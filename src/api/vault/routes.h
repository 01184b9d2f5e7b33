#pragma once

#include "api/deps.h"

// The secrets, their encryption key, the files rendered from them and the audit trail.
namespace qv::api::vault {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::vault
