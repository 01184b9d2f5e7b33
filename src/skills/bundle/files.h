#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/fs.h"
#include "skills/format/skill.h"

// The files that belong to a skill, and the identity that they give it.
namespace qv::skills {

// The install limits. SKILL.md counts.
inline constexpr size_t kMaxSkillFiles = 200;
inline constexpr int64_t kMaxSkillBytes = int64_t{20} << 20;

inline constexpr ErrorKind kErrSkillTooLarge{"skill folder exceeds the install limits"};

// Whether an element of a "/"-separated path begins with ".". Such a file is no part of a skill.
inline bool IsHiddenPath(std::string_view relative) {
  return relative.starts_with('.') || relative.contains("/.");
}

// Visits the regular files and the links below a skill's folder, passing over hidden entries and nested
// skills. The first error ends the walk.
Status WalkSkillFolder(std::string_view dir, const std::function<Status(const os::WalkEntry&)>& visit);

struct BundleFile {
  std::string Rel;  // With "/".
  std::string Abs;
  int64_t Size = 0;
  os::Mode Mode = 0;
};

struct Bundle {
  std::vector<BundleFile> Files;  // Sorted by `Rel`.
  std::optional<Error> Err;       // Why the list is incomplete: kErrSkillTooLarge or a failed read.
};

// The skill's regular files, SKILL.md among them; none for a skill without a folder.
Bundle BundleFiles(const Skill& skill);

// The `Rel` of every file that could be listed, except SKILL.md.
std::vector<std::string> SupportFiles(const Skill& skill);
std::vector<std::string> SupportFiles(const Bundle& bundle);

// A SHA-256 in hexadecimal over the rendered SKILL.md and the supporting files: the skill's version
// wherever one is compared or recorded.
std::string Fingerprint(const Skill& skill);
// The same for a caller that has listed the skill's files already.
std::string Fingerprint(const Skill& skill, const Bundle& bundle);

}  // namespace qv::skills
