#pragma once

#include "base/sync.h"

namespace qv::os {

// While held, the C library takes narrow text on this thread for UTF-8, for the sake of libraries that
// convert through it. Does nothing on Windows, where they are handed wide text instead.
Hold UseUtf8Locale();

}  // namespace qv::os
