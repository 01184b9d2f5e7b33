#pragma once

#include "api/deps.h"

// The task list, the choices that task forms offer, and what an operator does to one task.
namespace qv::api::tasks {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::tasks
