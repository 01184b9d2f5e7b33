#include "os/memory.h"

#include <malloc.h>

// Under a sanitizer its own allocator serves every allocation, so glibc's heap is first set up by a
// trim, and glibc does that without a lock: two threads trimming at once then read a half-made heap.
// That heap holds nothing to give back anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_ALLOCATES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_ALLOCATES 1
#endif
#endif

namespace qv::os {

void ReleaseFreeMemory() {
#ifndef QV_SANITIZER_ALLOCATES
  ::malloc_trim(0);
#endif
}

void ShareAllocatorArenas() {
#ifndef QV_SANITIZER_ALLOCATES
  // With the worker at eight tasks at a time, two held less than four or than one for each thread, and its
  // tasks ran as fast.
  constexpr int kSharedArenas = 2;
  ::mallopt(M_ARENA_MAX, kSharedArenas);
#endif
}

}  // namespace qv::os
