#pragma once

#include <string>
#include <string_view>

// Where skills live on this host. Each is worked out anew on every call, and none is created.
namespace qv::skills {

// The folder inside SkillsDir that is kept for the presets.
inline constexpr std::string_view kPresetsFolder = "presets";

// The operator's own skills: SKILLS_DIR, else "skills" under the state root.
std::string SkillsDir();

// The skills shipped with the installation: PRESET_SKILLS_DIR, else "share/skills/presets" or
// "skills/presets" under the state root; empty when there are none.
std::string PresetSkillsDir();

// Holds a folder for each library that is fetched: SKILL_LIBRARIES_DIR, else ".skill-libraries" in
// WORKTREE_DIR, else "data/skill-libraries" under the state root.
std::string SkillLibrariesDir();

// Whether `candidate` lies below `root` and is not `root` itself. No link is resolved.
bool WithinDir(std::string_view root, std::string_view candidate);

// Absolute on this system, or beginning with either kind of slash.
bool IsAbsPath(std::string_view location);

}  // namespace qv::skills
