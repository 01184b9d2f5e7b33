#pragma once

#include "api/deps.h"

// A task's patch export: its listing, a fresh export and the download of one file.
namespace qv::api::patches {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::patches
