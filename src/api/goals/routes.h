#pragma once

#include "api/deps.h"

// The goal graph of the ideas tree: an idea's expansion into a folder of leaves, once at a time or streamed
// with its progress, and the roll-up of a goal whose children are done.
namespace qv::api::goals {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::goals
