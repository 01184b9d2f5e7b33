#include "skills/lookup/find.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "skills/library/discovery.h"

namespace qv::skills {
namespace {

struct TaskSkillRow {
  std::optional<int64_t> SkillID;
  std::optional<std::string> Name;
  std::optional<bool> Enabled;
  json::Raw Params;
};

}  // namespace

std::optional<QualifiedName> SplitQualifiedSkill(std::string_view name) {
  const auto [library, skill, found] = Cut(name, ":");
  if (!found || library.empty() || skill.empty()) return std::nullopt;
  return QualifiedName{TrimLower(library), TrimLower(skill)};
}

std::optional<Skill> FindSkill(const Context& ctx, const SkillSources& sources, std::string_view name) {
  const std::optional<QualifiedName> qualified = SplitQualifiedSkill(name);
  if (qualified) name = qualified->Name;
  for (const SkillSource& source : sources) {
    if (qualified && source.Name != qualified->Library) continue;
    for (Skill& skill : DiscoverWith(ctx, source, Bodies::kKeep)) {
      if (skill.Name == name) return std::move(skill);
    }
  }
  return std::nullopt;
}

std::optional<Skill> LoadSkill(std::string_view name) {
  return FindSkill(Context::Background(), {LocalSource()}, name);
}

Result<std::optional<CalledSkill>> ResolveTaskSkill(const Context& ctx, db::Execer* db, int64_t task_id) {
  if (db == nullptr) return std::nullopt;
  const auto row = TRY(db->QueryOne<TaskSkillRow>(ctx,
                                                  "SELECT t.skill_id, s.name, s.enabled, t.skill_params "
                                                  "FROM tasks t LEFT JOIN skills s ON s.id = t.skill_id "
                                                  "WHERE t.id = $1",
                                                  task_id)
                           .Wrap("could not look up the task's skill"));
  if (!row.SkillID) return std::nullopt;
  if (!row.Name) return Errorf("skill #{} no longer exists", *row.SkillID);
  if (row.Enabled != true) return Errorf("skill {} is disabled", Quoted(*row.Name));

  const SkillSources sources = LoadSkillSources(ctx, db);
  std::optional<Skill> skill = FindSkill(ctx, sources, *row.Name);
  if (!skill) return Errorf("skill {} is registered but not found in any enabled library", Quoted(*row.Name));
  TRY(EnsureSkillBody(ctx, sources, *skill));
  return CalledSkill{*std::move(skill), DecodeParamValues(row.Params.Text)};
}

}  // namespace qv::skills
