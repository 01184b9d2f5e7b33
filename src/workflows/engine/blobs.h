#pragma once

#include <string>

#include "workflows/engine/engine.h"

namespace qv::workflows {

// The blobs of the file store under `root`: <root>/sha256/<first two digits>/<other 62>. A name that is not
// 64 lower-case hexadecimal digits, and an empty root, fail.
BlobReader FileBlobs(std::string root);

}  // namespace qv::workflows
