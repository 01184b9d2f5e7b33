#pragma once

#include <string>
#include <string_view>

#include "skills/format/skill.h"

// Valid names for skills that come from outside.
namespace qv::skills {

// SlugSkillName, or "skill" when that leaves nothing.
std::string ImportSlug(std::string_view text);

// Replaces a name that is not valid by its slug. The given one becomes the display name, if there is none.
void NormaliseImportedName(Skill& skill);

// Gives a skill that has no display name this one, in a form that Render keeps.
void OfferDisplayName(Skill& skill, std::string_view display_name);

}  // namespace qv::skills
