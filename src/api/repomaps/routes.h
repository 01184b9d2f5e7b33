#pragma once

#include "api/deps.h"

// The shape of a repository's checkout: its symbols as text, and its folders as a diagram.
namespace qv::api::repomaps {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::repomaps
