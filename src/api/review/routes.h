#pragma once

#include "api/deps.h"

// The review state of a task's newest review loop: its rounds with their stored findings, and how it ended.
namespace qv::api::review {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::review
