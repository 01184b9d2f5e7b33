#pragma once

#include <string>
#include <string_view>

#include "api/deps.h"

namespace qv::api::core {

inline constexpr std::string_view kServiceName = "quorvantelisk-worker";

// Checks the database and the job queue side by side, for 10 s at most. `pool` may be null. A database that
// cannot be reached is "database unavailable", and `log` says why.
Reply Ready(db::Pool* pool, const logging::Logger& log, const Request& request);

// What anybody may see of a connection string: a URL from its host on, without password parameters. A URL
// without a login and the keyword form are just "configured".
std::string PublicDatabaseAddress(std::string_view database_url);

}  // namespace qv::api::core
