#include "os/memory.h"

#include <malloc.h>

namespace qv::os {

void ReleaseFreeMemory() { ::_heapmin(); }

// The process heap has no arenas to bound.
void ShareAllocatorArenas() {}

}  // namespace qv::os
