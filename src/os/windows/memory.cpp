#include "os/memory.h"

#include <malloc.h>

#include "os/windows/win32.h"

namespace qv::os {

void ReleaseFreeMemory() { ::_heapmin(); }

std::optional<uint64_t> AvailableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (::GlobalMemoryStatusEx(&status) == 0) return std::nullopt;
  return status.ullAvailPhys;
}

// Windows trims a working set by itself when memory runs short.
void ReleaseProgramPages() {}

// The process heap has no arenas to bound.
void ShareAllocatorArenas() {}

// Another process of the user may open this one for reading, which only the process's security descriptor
// could deny.
void KeepMemoryPrivate() {}

}  // namespace qv::os
