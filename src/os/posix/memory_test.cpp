#include "os/memory.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <malloc.h>

#include "os/posix/sanitizer.h"

namespace qv::os {
namespace {

// A sanitizer's own allocator serves every block, so its builds have no threshold to show.
#ifndef QV_SANITIZER_ALLOCATES
// Called through a pointer, so that the compiler cannot leave an allocation out.
void* (*volatile allocate)(size_t) = std::malloc;

size_t MappedBlocks() { return ::mallinfo2().hblks; }

TEST(ShareAllocatorArenasTest, ABlockOfOneMebibyteHasPagesOfItsOwnAfterALargerOneWasFreed) {
  ShareAllocatorArenas();
  // Left to itself the allocator would now serve blocks up to this size from its arenas.
  std::free(allocate(size_t{8} << 20));
  const size_t before = MappedBlocks();
  void* block = allocate(size_t{1} << 20);
  EXPECT_EQ(MappedBlocks(), before + 1);
  std::free(block);
  EXPECT_EQ(MappedBlocks(), before);
}
#endif

}  // namespace
}  // namespace qv::os
