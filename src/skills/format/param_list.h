#pragma once

#include <string_view>
#include <vector>

#include "skills/format/skill.h"

namespace qv::skills {

// Reads the block list under a skill's "parameters" key. An item without a name is dropped.
std::vector<SkillParam> ParseParamList(std::string_view block);

}  // namespace qv::skills
