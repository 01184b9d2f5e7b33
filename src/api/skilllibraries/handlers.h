#pragma once

#include "api/deps.h"

namespace qv::api::skilllibraries {

// The libraries themselves, in libraries.cpp.
Reply List(const Deps& deps, const Request& request);
Reply ListKinds(const Request& request);
Reply Create(const Deps& deps, const Request& request);
Reply Change(const Deps& deps, const Request& request);
Reply Delete(const Deps& deps, const Request& request);

// The versions that they hold, in versions.cpp. Each change of those registers all skills again.
Reply Sync(const Deps& deps, const Request& request);
Reply Update(const Deps& deps, const Request& request);
Reply Install(const Deps& deps, const Request& request);
Reply Rollback(const Deps& deps, const Request& request);
Reply Catalog(const Deps& deps, const Request& request);
Reply Diff(const Deps& deps, const Request& request);

}  // namespace qv::api::skilllibraries
