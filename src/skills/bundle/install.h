#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "skills/format/skill.h"

// Copies a skill to where an agent program looks for it in its working directory, hidden from git. Runs
// share what they both need, and the last one to clean up removes it. Any thread may call anything here.
namespace qv::skills {

// In each installed folder; it holds the id of the process that owns the folder.
inline constexpr std::string_view kInstallMarker = ".agent-skill-install";

// The skill's folder relative to the working directory; nothing for a vendor that has no skills folder.
std::optional<std::string> SkillDirFor(std::string_view vendor, std::string_view name);

struct MaterializedSkill {
  std::string Path;  // Of the installed SKILL.md, absolute; empty when there was nothing to install.
  std::string RelDir;
  int64_t Files = 0;         // The supporting files copied.
  bool Truncated = false;    // Over the install limits, so only SKILL.md is there.
  bool Preexisting = false;  // The folder is somebody else's and was left as it is.
  std::function<void()> Release;

  // Gives up this use of the folder. Only the first call counts, also among copies. Destruction does not.
  void Cleanup() const {
    if (Release) Release();
  }
};

// Gives an empty result for an empty `work_dir`, an invalid name, a prompt-only skill and a vendor without
// a skills folder. A failure leaves nothing behind.
Result<MaterializedSkill> MaterializeSkill(std::string_view work_dir, std::string_view vendor,
                                           const Skill& skill);

}  // namespace qv::skills
