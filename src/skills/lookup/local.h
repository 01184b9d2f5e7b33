#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "skills/format/skill.h"

// Writing and removing the operator's own skills, which live in SkillsDir.
namespace qv::skills {

inline constexpr ErrorKind kErrSkillNameTaken{"skill name taken by a folder"};
inline constexpr ErrorKind kErrSkillNotFound{"skill not found"};

// Writes SKILL.md, and nothing else, into the folder that the skill has or into a new one. Returns the
// file's path. kErrSkillNameTaken when the new folder is reserved or holds other skills.
Result<std::string> SaveSkill(const Skill& skill);

// Removes the skill's whole folder. kErrSkillNotFound when it has none.
Status DeleteSkillFiles(std::string_view name);

// Whether there is a SKILL.md anywhere below `dir`.
bool HoldsSkills(std::string_view dir);

}  // namespace qv::skills
