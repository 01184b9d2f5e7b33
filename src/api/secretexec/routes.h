#pragma once

#include "api/deps.h"

// Runs an agent's command with its task's hidden secrets. The run's own token is the only credential.
namespace qv::api::secretexec {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::secretexec
