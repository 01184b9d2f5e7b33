#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "skills/format/skill.h"
#include "skills/kit/inventory.h"

namespace qv::skills {

struct Dependencies {
  std::vector<Skill> Skills;       // In the order met, the nearest first.
  std::vector<std::string> Notes;  // What could not be taken, as "requirement (reason)".
};

// Why a skill that only its own library vouches for may not be used: its scan blocks, or warns while the
// library is not trusted. "" when it may be used; a prompt-only skill is never refused.
std::string_view ScanRefusal(const SkillSources& sources, const Skill& skill);

// What `roots` need besides each other, followed for three levels.
Dependencies ResolveDependencies(const Context& ctx, const Inventory& inventory,
                                 std::span<const Skill> roots);

}  // namespace qv::skills
