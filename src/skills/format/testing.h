#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qv::test {

// A SKILL.md that passes the scan. `more` is further frontmatter, in whole lines.
std::string SkillText(std::string_view name, std::string_view more = {}, std::string_view body = "Do it.");

// Writes SkillText into the folder `dir` below `root`, named after that folder. Returns the file's path.
std::string WriteSkill(const TempDir& root, std::string_view dir, std::string_view more = {},
                       std::string_view body = "Do it.");

}  // namespace qv::test
