#pragma once

#include "api/deps.h"

// First-time setup: the scan of what is missing, and preparing the database.
namespace qv::api::setup {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::setup
