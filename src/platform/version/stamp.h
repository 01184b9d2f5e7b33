#pragma once

#include <string_view>

namespace qv::version {

// What the build system recorded; see package.cmake. A text it was not given is empty.
struct Stamp {
  std::string_view CITag;
  std::string_view GitSHA;
  std::string_view BuildDate;
  std::string_view Semver;
  std::string_view Revision;  // The source tree's full commit id.
  bool Modified = false;      // The tree had uncommitted changes.
  std::string_view OS;
  std::string_view Arch;
};

extern const Stamp kStamp;

}  // namespace qv::version
