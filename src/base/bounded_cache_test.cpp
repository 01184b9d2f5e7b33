#include "base/bounded_cache.h"

#include <optional>
#include <string>

#include "support/matchers.h"

namespace qv {
namespace {

// The one let go is the one kept or found the longest ago; a look whose test fails counts as no use.
TEST(BoundedCacheTest, LetsGoOfTheOneLeastRecentlyKeptOrFound) {
  BoundedCache<int> cache(2);
  cache.Keep("a", 1);
  cache.Keep("b", 2);
  EXPECT_EQ(cache.Find("a"), 1);
  EXPECT_EQ(cache.Find("b", [](int kept) { return kept > 5 ? std::optional<int>(kept) : std::nullopt; }),
            std::nullopt);
  cache.Keep("c", 3);
  EXPECT_EQ(cache.Find("b"), std::nullopt);
  EXPECT_EQ(cache.Find("a"), 1);

  cache.Keep("a", 4);
  cache.Forget("c");
  EXPECT_EQ(cache.Find("c"), std::nullopt);
  EXPECT_EQ(cache.Find("a"), 4);
}

}  // namespace
}  // namespace qv
