#include "api/skilllibraries/skill_by_path.h"

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "skills/format/name.h"
#include "skills/lookup/find.h"

namespace qv::api::skilllibraries {

Result<LocatedSkill> SkillByPath(const Deps& deps, const Request& request) {
  const std::string name = TrimLower(request.PathValue("name"));
  const std::optional<skills::QualifiedName> qualified = skills::SplitQualifiedSkill(name);
  if (!skills::IsValidSkillName(qualified ? qualified->Name : name)) {
    return DetailErr(400, "invalid skill name");
  }

  const skills::SkillSources sources = skills::LoadSkillSources(request.Ctx, deps.Pool);
  std::optional<skills::Skill> skill = skills::FindSkill(request.Ctx, sources, name);
  if (!skill) return DetailErr(404, "skill {} not found", Quoted(name));
  const skills::SkillSource* source = skills::FindSource(sources, skill->Source);
  return LocatedSkill{*std::move(skill), source != nullptr ? *source : skills::LocalSource()};
}

}  // namespace qv::api::skilllibraries
