#include "os/memory.h"

#include <thread>
#include <vector>

#include "base/sync.h"
#include "support/matchers.h"

namespace qv::os {
namespace {

// The first calls in a process are the ones that can meet a heap still being set up.
TEST(ReleaseFreeMemoryTest, ThreadsMayReleaseAtOnceFromTheStart) {
  const CancelScope ctx = Context::Background().WithTimeout(30s);
  Event start;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      EXPECT_OK(start.Wait(ctx));
      ReleaseFreeMemory();
    });
  }
  start.Set();
}

TEST(AvailableMemoryTest, IsSomethingAndNoMoreThanTheMachineHas) {
  const std::optional<uint64_t> available = AvailableMemory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, uint64_t{1} << 20);
  EXPECT_LT(*available, uint64_t{1} << 50);
}

}  // namespace
}  // namespace qv::os
