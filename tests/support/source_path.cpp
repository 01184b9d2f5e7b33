#include "support/source_path.h"

#include "base/path.h"

namespace qv::test {

std::string SourcePath(std::string_view name) { return path::Join(QV_SOURCE_DIR, name); }

}  // namespace qv::test
