/*
 * Refuses an empty path, then opens the transcript by its name beneath its folder.
 */
#include "backends/vendors/transcript.h"

#include "base/path.h"

namespace qv::vendors {

Result<os::File> OpenTranscript(std::string_view path) {
  if (path.empty()) return Error("no transcript");
  return os::File::OpenBeneath(path::Dir(path), path::Base(path));
}

}  // namespace qv::vendors
