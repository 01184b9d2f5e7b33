#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/format/skill.h"
#include "skills/library/source.h"  // IWYU pragma: export
#include "skills/lookup/params.h"   // IWYU pragma: export

// Skills by name, with their bodies, read afresh on every call.
namespace qv::skills {

struct QualifiedName {
  std::string Library;
  std::string Name;
};

// The halves of "library:name", trimmed and in lower case; nothing for a plain name.
std::optional<QualifiedName> SplitQualifiedSkill(std::string_view name);

// A plain name is compared exactly and finds the first library's skill; a qualified one also finds a
// shadowed skill.
std::optional<Skill> FindSkill(const Context& ctx, const SkillSources& sources, std::string_view name);

// FindSkill among the operator's own skills.
std::optional<Skill> LoadSkill(std::string_view name);

struct CalledSkill {
  skills::Skill Skill;
  ParamValues Values;
};

// The skill that a task calls; nothing when it calls none or `db` is null. Fails when the skill is gone,
// disabled or cannot be fetched.
Result<std::optional<CalledSkill>> ResolveTaskSkill(const Context& ctx, db::Execer* db, int64_t task_id);

}  // namespace qv::skills
