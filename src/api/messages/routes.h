#pragma once

#include "api/deps.h"

// The message bus: sending, a task's inbox and thread, and the tasks under way.
namespace qv::api::messages {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::messages
