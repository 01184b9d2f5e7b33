#pragma once

#include "base/context.h"
#include "setup/report.h"  // IWYU pragma: export

namespace qv::db {
class Pool;
}

namespace qv::setup {

// Looks at the database, the vault, the agent programs, git, notifications, skills, dashboard access and the
// paths. It changes nothing and never fails: a problem becomes a check. `pool` may be null.
SetupReport SetupScan(const Context& ctx, db::Pool* pool);

}  // namespace qv::setup
