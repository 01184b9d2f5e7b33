#pragma once

#include "api/deps.h"

// The corpus of indexed code and documents: its search within a repository, a task's scope or several
// repositories, the evidence behind a hit, its statistics and the start of an ingestion.
namespace qv::api::corpus {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::corpus
