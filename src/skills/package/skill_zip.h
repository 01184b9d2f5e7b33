#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "skills/scan/scan.h"

namespace qv::skills {

// The limits of an archive. The second bounds its download and an upload as well as what it unpacks to.
inline constexpr size_t kMaxArchiveFiles = 50;
inline constexpr size_t kMaxArchiveBytes = size_t{10} << 20;

// Written by an export, and dropped from whatever is taken in.
inline constexpr std::string_view kManifestFile = "skill.json";

// The files of the one skill in a zip that may be hostile. Nothing touches the disk.
Result<FileSet> ReadSkillZip(std::string_view zip);

}  // namespace qv::skills
