#pragma once

#include "api/deps.h"

// The skills: listing, editing, moving and checking them, and drafting them from tasks. Their libraries have
// a group of their own.
namespace qv::api::skills {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::skills
