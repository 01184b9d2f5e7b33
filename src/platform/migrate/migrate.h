#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/embedded.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Brings the schema up to date. The table schema_migrations records each applied file with its digest.
namespace qv::migrate {

// The files of database/migrations.
std::span<const EmbeddedFile> Files();

// Applies, in the order of their names, the ".sql" files that are new or have changed, each in a transaction
// of its own. Several processes may do so at once. Transient failures are retried as by WithRetry.
Status Up(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files,
          const logging::Logger& log);

// The files that Up would apply: all of them when the ledger cannot be read.
std::vector<std::string> Pending(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files);

// The sorted names that a newer build has recorded: none when the ledger cannot be read.
std::vector<std::string> Ahead(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files);

// Whether the server answers, waiting for it as by WithRetry.
Status Reachable(const Context& ctx, db::Pool& pool, const logging::Logger& log);

// Runs `step` up to eight times, with growing waits, while it fails for a lock, a conflict or a server that
// is away.
Status WithRetry(const Context& ctx, const logging::Logger& log, std::string_view label,
                 const std::function<Status()>& step);

}  // namespace qv::migrate
