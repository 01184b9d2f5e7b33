#pragma once

#include "base/result.h"
#include "os/library.h"

namespace qv::archive {

// libarchive, loaded when the first archive is read or written; reading and writing each bind from it the
// functions that they call. Fails with "libarchive.so.13 could not be loaded: ..." where the system lacks it.
const Result<os::Library>& LibArchive();

}  // namespace qv::archive
