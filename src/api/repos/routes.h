#pragma once

#include "api/deps.h"

// What the programs beside the worker ask of its repositories.
namespace qv::api::repos {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::repos
