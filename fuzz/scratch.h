#pragma once

// A folder of the program's own for the files that a target writes, removed when the program ends well; a
// failure leaves it for a look.

#include <string>

#include "os/fs.h"

namespace qv::fuzz {

inline const std::string& ScratchFolder() {
  struct Folder {
    std::string Path = os::MkdirTemp("", "fuzz-*").value();
    ~Folder() { os::RemoveAll(Path).Ignore(); }
  };
  static const Folder folder;
  return folder.Path;
}

}  // namespace qv::fuzz
