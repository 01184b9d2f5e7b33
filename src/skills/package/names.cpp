/*
 * Makes a valid skill name out of whatever an import supplies, and keeps the original wording as
 * the display name when it had to change.
 */
#include "skills/package/names.h"

#include "base/text.h"
#include "skills/format/name.h"
#include "skills/format/scalar.h"

namespace qv::skills {

std::string ImportSlug(std::string_view text) {
  const std::string slug = SlugSkillName(text);
  return IsValidSkillName(slug) ? slug : "skill";
}

void NormaliseImportedName(Skill& skill) {
  const std::string given(Trim(skill.Name));
  const bool valid = IsValidSkillName(given);
  skill.Name = valid ? given : ImportSlug(given);
  if (!valid) OfferDisplayName(skill, given);
}

// An existing display name wins. The new one also goes into `Extra` as a quoted-where-needed YAML
// scalar, beside the field itself.
void OfferDisplayName(Skill& skill, std::string_view display_name) {
  if (display_name.empty() || !skill.DisplayName.empty()) return;
  skill.DisplayName = display_name;
  skill.Extra.push_back({.Key = "display-name", .Raw = YAMLScalar(display_name)});
}

}  // namespace qv::skills
