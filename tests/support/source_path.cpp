#include "support/source_path.h"

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {

// Under Wine the build's own path lacks a drive, and would be taken for a relative one.
std::string SourcePath(std::string_view name) { return path::Join(Must(os::RealPath(QV_SOURCE_DIR)), name); }

}  // namespace qv::test
