#include "os/memory.h"

#include <malloc.h>

namespace qv::os {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace qv::os
