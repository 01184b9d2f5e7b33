#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/db/db.h"
#include "skills/format/skill.h"

// Telling a continued task that the skill it followed has changed or gone. `current` is null when the task
// no longer has a skill.
namespace qv::skills {

struct BoundSkill {
  std::string Name;
  std::string SHA256;

  static void Fields(auto& self, auto&& field) {
    field("skill", self.Name);
    field("sha256", self.SHA256);
  }
};

// From the task's newest "skill_bound" event; empty when there is none to read. `db` may be null.
BoundSkill LastBoundSkill(const Context& ctx, db::Execer* db, int64_t task_id);

// The notice for the prompt; empty when there is nothing to tell.
std::string StaleSkillNotice(const BoundSkill& earlier, const Skill* current,
                             std::string_view current_sha256 = {}, std::string_view installed_dir = {});

// The same news for the task log.
std::string SkillNoticeLog(const BoundSkill& earlier, const Skill* current);

}  // namespace qv::skills
