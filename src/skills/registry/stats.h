#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

namespace qv::skills {

// How one skill fared in the runs that carried it.
struct SkillStats {
  std::string Name;
  int64_t Tasks = 0;
  int64_t Called = 0;  // These four count uses, not tasks.
  int64_t Attached = 0;
  int64_t Dependency = 0;
  int64_t Auto = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t MedianTokens = 0;
  Time LastUsed{};

  // From 0 to 1; nothing while no task has ended either way.
  std::optional<double> SuccessRate() const;
};

json::Value ToJSON(const SkillStats& stats);

// Over the last `days` days, the skill of the most tasks first.
Result<std::vector<SkillStats>> ReadSkillStats(const Context& ctx, db::Execer& db, int64_t days);

}  // namespace qv::skills
