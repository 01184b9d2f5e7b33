#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/format.h"
#include "base/result.h"

namespace qv::backup {

// One file to put into the payload.
struct Member {
  std::string Name;    // Its member path.
  std::string Source;  // A file to copy, or empty for Data.
  std::string Data;
  bool Optional = false;  // The file may have vanished by its turn.
};

// Writes the zip of payload and manifest to `path`, flushed to stable storage, and fills the manifest's
// entries, parts and payload. Gives the member paths of optional files that were gone.
Result<std::vector<std::string>> WriteArchive(std::string_view path, std::string_view key,
                                              const std::vector<Member>& members, Manifest& manifest);

// A manifest for `key`, with a new salt's encryption record and the build's identity; the caller fills in
// the rest.
Manifest NewManifest(std::string_view salt, std::string_view key);

}  // namespace qv::backup
