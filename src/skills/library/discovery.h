#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "skills/format/skill.h"
#include "skills/library/source.h"  // IWYU pragma: export

// Finding the skills that libraries offer. Nothing is cached, and whatever cannot be read only means fewer
// skills.
namespace qv::skills {

// A skill hidden by an earlier one of the same name.
struct ShadowedSkill {
  std::string Name;
  std::string Source;
  std::string RelPath;
  std::string ShadowedBy;  // The winner, as "library:folder".

  bool operator==(const ShadowedSkill&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("source", self.Source);
    field("rel_path", self.RelPath);
    field("shadowed_by", self.ShadowedBy);
  }
};

struct Discovered {
  std::vector<Skill> Skills;  // Sorted by name, each name once.
  std::vector<ShadowedSkill> Shadowed;

  // The skill of exactly that name, or null.
  const Skill* Find(std::string_view name) const;
};

// The first library that offers a name wins.
Discovered DiscoverSkillsFrom(const Context& ctx, const SkillSources& sources, Bodies bodies);

// The skills of one library, in its provider's order.
std::vector<Skill> DiscoverWith(const Context& ctx, const SkillSource& source, Bodies bodies);

// The skills in `root` and up to four levels below it, as skills of `source`. Links, hidden and excluded
// folders and the inside of a skill are not searched.
std::vector<Skill> WalkSkillRoot(std::string_view root, Bodies bodies, const SkillSource& source);

// Fetches the body of a prompt-only skill that has none yet from its library, which is among `sources`.
Status EnsureSkillBody(const Context& ctx, const SkillSources& sources, Skill& skill);

}  // namespace qv::skills
