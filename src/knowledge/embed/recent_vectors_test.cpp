#include "knowledge/embed/recent_vectors.h"

#include <algorithm>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::embed {
namespace {

using ::testing::IsEmpty;

std::vector<float> VectorOf(int text, int version = 0) {
  return {static_cast<float>(text), static_cast<float>(version), 1};
}

RecentVectors::Digest KeyOf(int text) { return RecentVectors::DigestOf(fmt::format("text {}", text)); }

// Against a list kept in order of use, by a long run of random uses and insertions over few texts: every
// eviction empties a place in the index among others that probes pass. A text inserted again keeps the
// vector it has.
TEST(RecentVectorsTest, HoldsTheTextsUsedLastThroughManyEvictions) {
  for (const size_t capacity : {1, 2, 7, 64}) {
    for (const bool reserved : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", capacity, reserved ? "reserved" : "grown"));
      RecentVectors cache(capacity, 3);
      if (reserved) cache.Reserve();
      std::list<std::pair<int, int>> model;  // Text and version, most recently used first.
      std::mt19937 random(7);
      for (int step = 0; step < 20000; ++step) {
        const int text = static_cast<int>(random() % (3 * capacity + 1));
        const auto held = std::ranges::find(model, text, &std::pair<int, int>::first);
        if (held != model.end()) model.splice(model.begin(), model, held);
        if (random() % 2 == 0) {
          const std::vector<float> found = cache.Find(KeyOf(text));
          if (held == model.end()) {
            ASSERT_THAT(found, IsEmpty()) << text;
          } else {
            ASSERT_EQ(found, VectorOf(text, held->second)) << text;
          }
          continue;
        }
        cache.Insert(KeyOf(text), VectorOf(text, step));
        if (held == model.end()) {
          model.emplace_front(text, step);
          if (model.size() > capacity) model.pop_back();
        }
        ASSERT_EQ(cache.Size(), model.size());
      }
    }
  }
}

TEST(RecentVectorsTest, KeepsNoVectorOfAnotherWidth) {
  RecentVectors cache(4, 3);
  cache.Insert(KeyOf(1), std::vector<float>{1, 2});
  cache.Insert(KeyOf(2), std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(cache.Size(), 0U);
  EXPECT_THAT(cache.Find(KeyOf(1)), IsEmpty());
  cache.Insert(KeyOf(3), VectorOf(3));
  EXPECT_EQ(cache.Find(KeyOf(3)), VectorOf(3));
  EXPECT_THROW(RecentVectors(RecentVectors::kMaxCapacity + 1, 3), std::length_error);
}

}  // namespace
}  // namespace qv::embed
