#pragma once

#include "api/deps.h"

// The git panel of a repository's checkout on this host. Only a local repository can be changed through it.
namespace qv::api::gitpanel {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::gitpanel
