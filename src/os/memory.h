#pragma once

namespace qv::os {

// Gives the pages that the allocator holds free back to the system. It walks the whole heap.
void ReleaseFreeMemory();

}  // namespace qv::os
