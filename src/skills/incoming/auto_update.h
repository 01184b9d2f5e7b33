#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "skills/library/provider.h"
#include "skills/library/source.h"

namespace qv::skills {

struct AutoUpdated {
  std::vector<std::string> Applied;  // The new pins, as the provider's Update gave them.
  std::vector<std::string> Held;     // Why the rest was left for the operator.
};

// Applies what the sync that gave `status` found, as far as all of it scans "ok"; the library's trust plays
// no part. A git library moves as a whole or not at all, an index library skill by skill.
AutoUpdated AutoUpdateSource(const Context& ctx, const SkillSource& source, const SourceSyncStatus& status);

}  // namespace qv::skills
