#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/result.h"
#include "skills/bundle/files.h"
#include "skills/format/skill.h"
#include "skills/scan/report.h"  // IWYU pragma: export

// The security scan of a skill's files. It only reports; what a status means is up to the caller.
namespace qv::skills {

// The bytes of each file by its path below the skill's folder, with "/".
using FileSet = StringMap<std::string>;

// kUntrusted is for content from outside the operator's own folders: archives and links then block.
enum class ScanMode { kOrdinary, kUntrusted };

ScanReport ScanSkill(const FileSet& files, ScanMode mode);

// Scans what SkillFiles reads, and reports the links met and a read that stopped early.
ScanReport ScanSkillFolder(const Skill& skill, ScanMode mode);

// How much of a folder is read: twice the install limits.
inline constexpr size_t kMaxScannedFiles = 2 * kMaxSkillFiles;
inline constexpr int64_t kMaxScannedBytes = 2 * kMaxSkillBytes;

struct FolderContent {
  FileSet Files;
  std::vector<std::string> Symlinks;
  std::optional<Error> Err;  // Why the reading stopped early.
};

// Reads up to those limits. A skill without a folder gives its rendered SKILL.md, if it has a
// body.
FolderContent SkillFiles(const Skill& skill);

// Whether a file begins with the signature of an archive or of compressed data.
bool LooksLikeArchive(std::string_view bytes);

// The cleaned form of a path from outside, unless it could leave the folder it is joined to.
Result<std::string> SafeArchivePath(std::string_view name);

}  // namespace qv::skills
