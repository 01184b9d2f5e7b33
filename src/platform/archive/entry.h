#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "os/file_info.h"

namespace qv::archive {

// One member of an archive.
struct Entry {
  // As stored, so possibly absolute or with "..": check it before it becomes a path.
  std::string Name;
  os::FileType Type = os::FileType::kRegular;  // A hard link is kOther.
  // What the archive declares, which its content need not bear out. Only a zip can be written without it.
  std::optional<int64_t> Size;
  os::Mode Perm = os::kPublicFile;
  Time ModTime{};
  std::string LinkTarget;  // Of a symbolic link.
};

}  // namespace qv::archive
