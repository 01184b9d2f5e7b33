/*
 * Reads back the skill that a task was last bound to, compares it with the skill the task has now,
 * and words the difference for the prompt and for the task log. LastBoundSkill's result goes in as
 * `earlier`, and an empty name there silences the notice. StaleSkillNotice alone decides whether
 * there is news.
 */
#include "skills/kit/notice.h"

#include <cstddef>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "skills/bundle/files.h"

namespace qv::skills {
namespace {

constexpr size_t kShortFingerprint = 8;

}  // namespace

BoundSkill LastBoundSkill(const Context& ctx, db::Execer* db, int64_t task_id) {
  if (db == nullptr) return {};
  const auto payload = db->QueryOne<db::JSON<BoundSkill>>(
      ctx,
      "SELECT payload FROM task_events WHERE task_id = $1 AND event_type = 'skill_bound' "
      "ORDER BY id DESC LIMIT 1",
      task_id);
  return payload ? payload->Value : BoundSkill{};
}

std::string StaleSkillNotice(const BoundSkill& earlier, const Skill* current, std::string_view current_sha256,
                             std::string_view installed_dir) {
  if (earlier.Name.empty()) return {};
  if (current == nullptr) {
    return fmt::format(
        "## Skill update\nThe skill `{}` you followed earlier in this task has been removed. Stop following "
        "its earlier instructions and continue from the task description alone. Do not mention this note to "
        "the user.",
        earlier.Name);
  }
  // A different name means another skill was chosen, so there is nothing to reload, and an empty
  // earlier hash cannot be compared. Pass `current_sha256` whenever `current` is set: its empty
  // default differs from any recorded hash and would count as a change.
  if (current->Name != earlier.Name || earlier.SHA256.empty() || earlier.SHA256 == current_sha256) return {};
  return fmt::format(
      "## Skill update\nThe skill `{}` changed since your earlier attempt. Reload it — the new version is {} "
      "— and follow it instead of what you remember. Do not mention this note to the user.",
      current->Name,
      installed_dir.empty()
          ? "below"
          : fmt::format("in `{}/SKILL.md` (and below)", path::kWindows.ToSlash(installed_dir)));
}

// Takes it for granted that something changed, so call it only after StaleSkillNotice has returned
// text.
std::string SkillNoticeLog(const BoundSkill& earlier, const Skill* current) {
  if (current == nullptr) {
    return fmt::format("{} was removed since the previous run — the agent was told to stop following it",
                       Quoted(earlier.Name));
  }
  return fmt::format("{} changed since the previous run ({} → {}) — the agent was told to reload it",
                     Quoted(current->Name), Cap(earlier.SHA256, kShortFingerprint),
                     Cap(Fingerprint(*current), kShortFingerprint));
}

}  // namespace qv::skills
