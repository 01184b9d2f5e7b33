#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/format/skill.h"

// Telling from an agent's events which skills it loaded by itself.
namespace qv::skills {

// The skills that one line of event output loads, through the skill tool or by reading their SKILL.md.
std::vector<std::string> SkillNamesInEvent(std::string_view line);

// Those of `catalog` that an attempt loaded, sorted. Claude Code's transcript of the session is read too.
std::vector<std::string> DetectAutoSkillUse(std::string_view vendor, std::span<const Skill> catalog,
                                            std::string_view raw_output, std::string_view session_id);

// What the task log says of such a skill, between two line feeds.
std::string AutoUseLog(std::string_view name);

}  // namespace qv::skills
