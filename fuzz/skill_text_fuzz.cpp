// The input is a SKILL.md. It also serves as an agents/openai.yaml and as a single value.

#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/harness.h"
#include "skills/format/frontmatter.h"
#include "skills/format/scalar.h"
#include "skills/format/skill.h"

namespace qv::fuzz {

void Run(std::string_view input) {
  skills::ParseAgentsYAML(input);
  const skills::Skill skill = skills::ParseSkill(input, "folder");
  skills::SkillRequires(skill);

  // Writing a skill out must not change who may run it, or what it may do.
  const skills::Skill reread = skills::ParseSkill(skill.Render(), "folder");
  Require(reread.Git == skill.Git && reread.UserInvoked == skill.UserInvoked);
  Require(reread.Params.size() == skill.Params.size() && reread.Extra.size() == skill.Extra.size());

  // Quoting replaces invalid bytes.
  if (!utf8::IsValid(input)) return;
  RequireEqual(skills::ParseScalar(skills::YAMLScalar(input)), input);
  RequireEqual(reread.Name, skill.Name);
  RequireEqual(reread.Description, skill.Description);
  Require(reread.Params == skill.Params && reread.AllowedTools == skill.AllowedTools);
  Require(reread.Vendors == skill.Vendors);
}

}  // namespace qv::fuzz
