#pragma once

#include "api/deps.h"

// Lists and runs the tasks that are a shell command, and shows their logs.
namespace qv::api::scripttasks {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::scripttasks
