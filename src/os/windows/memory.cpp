#include "os/memory.h"

#include <malloc.h>

namespace qv::os {

void ReleaseFreeMemory() { ::_heapmin(); }

}  // namespace qv::os
