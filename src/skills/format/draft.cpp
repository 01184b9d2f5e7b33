/*
 * Turns a model's loosely formatted answer into a refusal or a skill, by unwrapping a code fence,
 * looking for the refusal mark and handing ParseSkill the text from the first "---" on.
 */
#include "skills/format/draft.h"

#include <cstddef>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "skills/format/name.h"

namespace qv::skills {
namespace {

std::string_view WithoutFence(std::string_view text) {
  // Matches when the fence encloses the whole answer; otherwise the text is returned as it came.
  static const Regex kFenced(R"((?s)^```[a-zA-Z]*\s*\n(.*?)\n```\s*$)");
  const std::optional<RegexMatch> fenced = kFenced.Find(text);
  return fenced ? Trim((*fenced)[1]) : text;
}

}  // namespace

Result<DraftAnswer> ParseSkillDraft(std::string_view answer, std::string_view fallback_name) {
  const std::string_view text = WithoutFence(Trim(answer));
  // Tested before the search for "---", because a reason may itself contain those hyphens.
  if (const auto reason = CutPrefix(text, "REFUSE:")) {
    return DraftAnswer{.Refusal = std::string(Trim(*reason))};
  }

  const size_t start = text.find("---");
  if (start == std::string_view::npos) return Error("the model did not answer a SKILL.md");
  Skill skill = ParseSkill(text.substr(start), fallback_name);
  skill.Name = FirstNonEmpty(SlugSkillName(skill.Name), SlugSkillName(fallback_name), "new-skill");
  if (IsBlank(skill.Body)) return Error("the draft has no instructions");
  return DraftAnswer{.Drafted = std::move(skill)};
}

}  // namespace qv::skills
