#include "os/memory.h"

#include <charconv>
#include <fstream>
#include <string>

#include <malloc.h>

#include "os/posix/sanitizer.h"

namespace qv::os {

// Under a sanitizer glibc's heap is first set up by a trim, and glibc does that without a lock: two
// threads trimming at once then read a half-made heap. That heap holds nothing to give back anyway.
void ReleaseFreeMemory() {
#ifndef QV_SANITIZER_ALLOCATES
  ::malloc_trim(0);
#endif
}

std::optional<uint64_t> AvailableMemory() {
  // The kernel's own estimate, which counts the page cache that it would drop.
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    constexpr std::string_view kField = "MemAvailable:";
    if (!line.starts_with(kField)) continue;
    const size_t digits = line.find_first_not_of(' ', kField.size());
    uint64_t kib = 0;
    if (digits == std::string::npos ||
        std::from_chars(line.data() + digits, line.data() + line.size(), kib).ec != std::errc()) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

void ShareAllocatorArenas() {
#ifndef QV_SANITIZER_ALLOCATES
  // With the worker at eight tasks at a time, two held less than four or than one for each thread, and its
  // tasks ran as fast.
  constexpr int kSharedArenas = 2;
  ::mallopt(M_ARENA_MAX, kSharedArenas);
  // The allocator raises its threshold to the size of each large block that it gives back, up to 32 MiB, so
  // that after one large git output or answer body every later one comes from the arenas, where a small
  // block still in use among them keeps their pages. Setting it keeps it where it starts.
  constexpr int kOwnMappingFrom = 128 << 10;
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
#endif
}

}  // namespace qv::os
