#include "skills/library/folders.h"

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::skills {

std::string SkillsDir() { return Or(os::Getenv("SKILLS_DIR"), path::Join(config::RootDir(), "skills")); }

std::string PresetSkillsDir() {
  if (std::string chosen = os::Getenv("PRESET_SKILLS_DIR"); !chosen.empty()) return chosen;
  for (const std::string_view parent : {"share/skills", "skills"}) {
    std::string dir = path::Join(config::RootDir(), parent, kPresetsFolder);
    if (os::IsDir(dir)) return dir;
  }
  return {};
}

std::string SkillLibrariesDir() {
  if (std::string chosen = os::Getenv("SKILL_LIBRARIES_DIR"); !chosen.empty()) return chosen;
  const std::string worktrees = config::Current()->WorktreeDir;
  return worktrees.empty() ? path::Join(config::RootDir(), "data", "skill-libraries")
                           : path::Join(worktrees, ".skill-libraries");
}

bool WithinDir(std::string_view root, std::string_view candidate) {
  return path::IsWithin(root, candidate) && !path::Equal(root, candidate);
}

bool IsAbsPath(std::string_view location) {
  return path::IsAbs(location) || location.starts_with('/') || location.starts_with('\\');
}

}  // namespace qv::skills
