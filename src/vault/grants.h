#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "platform/logging/logger.h"

namespace qv::db {
class Execer;
}

// A task receives a secret only when it asks for it and its repository allows it. An entry of either list is
// a reference, or a bare name that stands for the name in every scope of the resolution order.
namespace qv::vault {

// The canonical references that an entry stands for, most specific first; none for an invalid one.
std::vector<std::string> ExpandRefs(std::string_view entry, std::string_view environment, int64_t repo_id);

// For each requested entry, the most specific reference that is allowed and not yet granted. Sorted.
std::vector<std::string> GrantIntersection(const std::vector<std::string>& requested,
                                           const std::vector<std::string>& allowed,
                                           std::string_view environment, int64_t repo_id);

// The task's secrets by name, each recorded in the audit trail. A problem is logged and leaves the task
// without the secrets concerned. Empty when `db` is null.
StringMap<std::string> TaskSecretEnv(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                     int64_t task_id, int64_t repo_id);

}  // namespace qv::vault
