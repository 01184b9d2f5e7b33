#include "api/skilllibraries/skill_by_path.h"

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "skills/format/name.h"
#include "skills/lookup/find.h"

namespace qv::api::skilllibraries {

using namespace qv::skills;

Result<LocatedSkill> SkillByPath(const Deps& deps, const Request& request) {
  const std::string name = TrimLower(request.PathValue("name"));
  const std::optional<QualifiedName> qualified = SplitQualifiedSkill(name);
  if (!IsValidSkillName(qualified ? qualified->Name : name)) return DetailErr(400, "invalid skill name");

  const SkillSources sources = LoadSkillSources(request.Ctx, deps.Pool);
  std::optional<Skill> skill = FindSkill(request.Ctx, sources, name);
  if (!skill) return DetailErr(404, "skill {} not found", Quoted(name));
  const SkillSource* source = FindSource(sources, skill->Source);
  return LocatedSkill{*std::move(skill), source != nullptr ? *source : LocalSource()};
}

}  // namespace qv::api::skilllibraries
