#pragma once

#include "api/deps.h"

// Help with writing a task before it is filed: a free title and key, and the backlog folders that it names.
namespace qv::api::taskdrafts {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::taskdrafts
