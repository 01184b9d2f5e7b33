#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::backup {

// Makes a scheduled backup when the operator's settings switch them on and the newest is old enough, and
// keeps only the newest of them. Gives a summary of what it did.
Result<std::string> RunScheduled(const Context& ctx, db::Pool* pool, const logging::Logger& log);

// The names of the scheduled archives, oldest first.
std::vector<std::string> ScheduledArchives();

}  // namespace qv::backup
