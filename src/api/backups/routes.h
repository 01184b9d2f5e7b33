#pragma once

#include "api/deps.h"

// The backup folder from the dashboard: archives listed, made, uploaded, downloaded and deleted, a restore
// staged for the next start, and the report of the last one.
namespace qv::api::backups {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::backups
