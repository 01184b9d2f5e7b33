#pragma once

#include "api/deps.h"

// Read routes for the Ask agent's tools: a task's diff, the end of a log, a summary of recent work, and the
// repositories and templates. A missing database, log or worktree is a finding in "retrieval_status", not a
// failure; secrets are masked and texts bounded before they leave.
namespace qv::api::assistanttools {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::assistanttools
