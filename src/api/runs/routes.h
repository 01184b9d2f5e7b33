#pragma once

#include "api/deps.h"

// A task's runs, and the long texts that they left behind, in bounded pages.
namespace qv::api::runs {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::runs
