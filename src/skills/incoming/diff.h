#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "skills/format/skill.h"
#include "skills/library/source.h"
#include "skills/scan/scan.h"

// What would change if a skill's incoming version were applied.
namespace qv::skills {

struct SkillDiff {
  std::string Installed;  // The two versions.
  std::string Incoming;
  std::vector<std::string> Added;  // Paths, in byte order.
  std::vector<std::string> Removed;
  std::vector<std::string> Changed;
  std::string SkillMD;  // LineDiff of SKILL.md; empty when its bytes are the same.

  static void Fields(auto& self, auto&& field) {
    field("installed", self.Installed);
    field("incoming", self.Incoming);
    field("added", self.Added);
    field("removed", self.Removed);
    field("changed", self.Changed);
    field("skill_md", self.SkillMD);
  }
};

// Every line of both texts behind "  ", "+ " or "- ". The work and the result are both bounded.
std::string LineDiff(std::string_view installed, std::string_view incoming);

// Leaves the versions empty.
SkillDiff DiffSkillFiles(const FileSet& installed, const FileSet& incoming);

// Reads the incoming version from the skill's library, without installing it.
Result<SkillDiff> DiffSkill(const Context& ctx, const SkillSource& source, const Skill& skill);

}  // namespace qv::skills
