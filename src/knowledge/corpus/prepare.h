#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::corpus {

// The folder that a repository's corpus is built from: a local repository's own folder, which must exist,
// or else the reference checkout, made from the mirror when it is missing. One preparation of a repository
// runs at a time in the process, and the checkout holds the repository's git lock across workers.
Result<std::string> PrepareRoot(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                int64_t repo_id);

}  // namespace qv::corpus
