#pragma once

#include <string>

#include "workflows/engine/engine.h"

namespace qv::workflows {

// The blobs of the artifact file store under `root`.
BlobReader FileBlobs(std::string root);

}  // namespace qv::workflows
