#pragma once

#include "base/context.h"
#include "base/result.h"
#include "os/file.h"

namespace qv::filelock {

// Waits for an exclusive operating-system lock on the whole file, which lasts until the file is closed.
// Fails with the context's error when that ends first.
Status ExclusiveContext(const Context& ctx, os::File& file);

}  // namespace qv::filelock
