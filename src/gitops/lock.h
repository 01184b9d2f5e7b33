#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/logging/logger.h"

namespace qv::db {
class Pool;
}

namespace qv::gitops {

// Waits until nobody else does git work on the named repository, or the context ends. Not re-entrant.
using RepoLock = std::function<Result<Hold>(const Context& ctx, std::string_view repo_name)>;

// The lock that holds across all workers on one database. Each holder and each waiter keeps a connection of
// the pool, which must outlive the function and its holds.
RepoLock GitAdvisoryLock(db::Pool& pool, logging::Logger log);

// The same lock for work that may wait long beside the pool's other users: it asks every 100 ms and keeps
// no connection while it waits. Only the holder keeps one, and a release gives up after 5 s by closing it.
RepoLock PolledGitAdvisoryLock(db::Pool& pool, logging::Logger log);

}  // namespace qv::gitops
