#pragma once

#include <cstdint>

#include "base/clock.h"

namespace qv::os {

// Unix permission bits. Windows keeps two facts of them for a file: without the owner's write bit it is
// read-only, and without any bit for group and others its access list admits only the user, the system
// and the administrators.
using Mode = uint32_t;

inline constexpr Mode kPrivateFile = 0600;
inline constexpr Mode kPublicFile = 0644;
inline constexpr Mode kPrivateDir = 0700;
inline constexpr Mode kPublicDir = 0755;

// A Windows junction counts as a symbolic link.
enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType Type = FileType::kOther;
  int64_t Size = 0;
  // On Windows 0666, or 0444 when read-only, with 0111 for a folder; `Permissions` tells more.
  Mode Perm = 0;
  Time ModTime{};
  // When the file's content or attributes last changed, which no program can set back.
  Time ChangeTime{};
  uint64_t Device = 0;
  uint64_t Index = 0;

  bool IsDir() const { return Type == FileType::kDirectory; }
  bool IsRegular() const { return Type == FileType::kRegular; }
  bool IsSymlink() const { return Type == FileType::kSymlink; }
  bool IsSameFile(const FileInfo& other) const { return Device == other.Device && Index == other.Index; }
};

}  // namespace qv::os
