#pragma once

#include "api/deps.h"
#include "skills/format/skill.h"
#include "skills/library/source.h"

namespace qv::api::skilllibraries {

struct LocatedSkill {
  skills::Skill Skill;  // With its body.
  skills::SkillSource Source;
};

// The skill that the path value {name} names, plain or qualified, with its library. Refuses with 400 or 404.
Result<LocatedSkill> SkillByPath(const Deps& deps, const Request& request);

}  // namespace qv::api::skilllibraries
