/*
 * Copies skills from the library into the agent's directory and returns how many copies succeeded.
 * A skill must be named by the setting, be enabled in the database and not be marked as
 * user-invoked before it is materialized.
 */
#include <set>
#include <string>

#include "assistant/agent/agent.h"
#include "base/text.h"
#include "platform/settings/store.h"
#include "skills/bundle/install.h"
#include "skills/library/discovery.h"
#include "skills/library/source.h"

namespace qv::agent {

int64_t InstallAssistantSkills(const Context& ctx, std::string_view dir, std::string_view vendor,
                               db::Pool* pool) {
  if (pool == nullptr) return 0;
  const std::string setting = settings::GetString(ctx, pool, "assistant_skills", "");
  if (IsBlank(setting)) return 0;
  std::set<std::string, std::less<>> wanted;
  for (const std::string_view entry : Split(setting, ",")) {
    if (std::string name = TrimLower(entry); !name.empty()) wanted.insert(std::move(name));
  }
  // A "*" anywhere in the list selects every name, yet the enabled and user-invoked checks still
  // apply.
  const bool every = wanted.contains("*");
  std::set<std::string, std::less<>> enabled;
  // A failed query leaves the set empty, so nothing is installed, even with "*".
  if (const auto names = pool->Query<std::string>(ctx, "SELECT name FROM skills WHERE enabled"); names) {
    enabled.insert(names->begin(), names->end());
  }
  const skills::Discovered discovered =
      skills::DiscoverSkillsFrom(ctx, skills::LoadSkillSources(ctx, pool), skills::Bodies::kKeep);
  int64_t installed = 0;
  for (const skills::Skill& skill : discovered.Skills) {
    if (skill.UserInvoked || !enabled.contains(skill.Name)) continue;
    // The setting's entries are lower-cased and the skill's name is not, so only a lower-case name matches.
    if (!every && !wanted.contains(skill.Name)) continue;
    const Result<skills::MaterializedSkill> copied = skills::MaterializeSkill(dir, vendor, skill);
    // A failed copy is not counted and does not stop the loop.
    if (copied && !copied->Path.empty()) ++installed;
  }
  return installed;
}

}  // namespace qv::agent
