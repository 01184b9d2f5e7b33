#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "skills/format/skill.h"

// The generated skill that says which skill to use when.
namespace qv::skills {

inline constexpr std::string_view kSkillsIndexName = "skills-index";

Skill RenderSkillsIndex(std::span<const Skill> skills);

// Whether the file in SkillsDir was written. It is not when that folder is missing, when it is current, or
// when the operator has taken it over by removing its "generated: true".
Result<bool> WriteSkillsIndex(std::span<const Skill> skills);

}  // namespace qv::skills
