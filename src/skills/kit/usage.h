#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/db/db.h"

// The ledger of the skills that runs carried, in skill_invocations. It never disturbs a run: failures are
// ignored, and `db` may be null.
namespace qv::skills {

// How a skill came into a run. kRoleAuto is for one that the agent loaded from the catalogue.
inline constexpr std::string_view kRoleCalled = "called";
inline constexpr std::string_view kRoleAttached = "attached";
inline constexpr std::string_view kRoleDependency = "dependency";
inline constexpr std::string_view kRoleAuto = "auto";

struct SkillUse {
  std::string Name;
  int64_t ID = 0;      // In the table `skills`; 0 when it is not registered.
  std::string SHA256;  // Its Fingerprint.
  std::string Source;  // One of the roles.

  bool operator==(const SkillUse&) const = default;
};

// Opens a row for each use. A `run_id` of 0 means no run.
void RecordSkillUses(const Context& ctx, db::Execer* db, int64_t task_id, int64_t run_id,
                     std::string_view vendor, std::string_view model, std::span<const SkillUse> uses);

// Stamps the open rows of a task that has reached a final status, also after `ctx` has ended. The cost, often
// a sum, is kept to what a cost holds.
void FinalizeSkillUses(const Context& ctx, db::Execer* db, int64_t task_id, int64_t tokens, double cost_usd);

}  // namespace qv::skills
