/*
 * Answers the reading requests: the list, one skill in full, and usage figures. List joins what
 * DiscoverAll finds with the database rows, and shows the files alone when there are no rows to be
 * had. Handlers that change skills return it too, so it has to work with and without a database.
 */
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/skilllibraries/skill_by_path.h"
#include "api/skills/handlers.h"
#include "api/skills/wire.h"
#include "skills/library/discovery.h"
#include "skills/registry/registration.h"
#include "skills/registry/stats.h"
#include "vault/redactor.h"

namespace qv::api::skills {
namespace {

// The rows, each shown from its files while it has any, then the skills that have no row yet.
json::Array ListRegistered(const Discovered& found, const std::vector<SkillRow>& rows) {
  json::Array listed;
  // Holds views into `rows`, which outlives the set.
  std::unordered_set<std::string_view> registered;
  for (const SkillRow& row : rows) {
    const Skill* skill = found.Find(row.Cached.Name);
    listed.emplace_back(SkillJSON(skill != nullptr ? *skill : row.Cached, row.State));
    registered.insert(row.Cached.Name);
  }
  for (const Skill& skill : found.Skills) {
    // Shown without a row state, so its id is 0 until it is registered.
    if (!registered.contains(skill.Name)) listed.emplace_back(SkillJSON(skill));
  }
  return listed;
}

json::Array ListNumbered(const Discovered& found) {
  json::Array listed;
  for (const Skill& skill : found.Skills) {
    // Ids are mere positions, counted from 1, as the size is read before the entry is added. They
    // shift when a skill goes: with `a` deleted, `b` moves from 2 to 1.
    listed.emplace_back(SkillJSON(skill, {.ID = std::ssize(listed) + 1}));
  }
  return listed;
}

}  // namespace

Reply List(const Deps& deps, const Request& request) {
  const Discovered found = DiscoverAll(request.Ctx, deps.Pool);
  std::optional<std::vector<SkillRow>> rows;
  // A failed query counts as no database, so the list falls back to the files instead of failing.
  if (deps.Pool != nullptr) rows = ListSkillRows(request.Ctx, *deps.Pool).Optional();
  // Set moves the list, which braces would copy with all its bodies.
  json::Object answer{{"shadowed", found.Shadowed}};
  answer.Set("skills", rows ? ListRegistered(found, *rows) : ListNumbered(found));
  return WriteJSON(200, answer);
}

Reply Read(const Deps& deps, const Request& request) {
  const Skill skill = TRY(skilllibraries::SkillByPath(deps, request)).Skill;
  json::Object shown = SkillJSON(skill);
  // Render gives the text with any secret values still in it, so it is redacted here.
  shown.Set("skill_md", skill.PromptOnly ? "" : vault::Redact(skill.Render()).Text);
  // A prompt-only skill shows an empty list, while one that has files but requires nothing shows
  // null.
  shown.Set("requires",
            skill.PromptOnly ? json::Value(json::Array()) : json::NullIfEmpty(SkillRequires(skill)));
  return WriteJSON(200, {{"skill", std::move(shown)}});
}

Reply Stats(const Deps& deps, const Request& request) {
  // A value out of range is not clamped but replaced: `days=366` gives 30.
  const int64_t days = request.QueryInt("days", 1, 365).value_or(30);
  std::vector<SkillStats> stats;
  if (deps.Pool != nullptr) stats = TRY(ReadSkillStats(request.Ctx, *deps.Pool, days));
  return WriteJSON(200, {{"days", days}, {"skills", stats}});
}

}  // namespace qv::api::skills
