/*
 * Compares the fast searches with simple reference searches on random texts. The seeds are fixed,
 * so that a failure can be repeated. Sizes run from empty to several vectors long, which takes in
 * short texts, full steps and leftover tails.
 */
#include "os/byte_search.h"

#include <algorithm>
#include <random>
#include <string>

#include "support/matchers.h"

namespace qv::os {
namespace {

// The first position at which all probes hold, looked for one position at a time.
size_t SearchPlainly(std::string_view text, size_t positions, const ByteProbes& probes) {
  for (size_t at = 0; at < positions; ++at) {
    size_t holding = 0;
    for (const ByteProbe& probe : probes)
      holding += (static_cast<uint8_t>(text[at + probe.Offset]) | probe.Ignored) == probe.Value;
    if (holding == probes.size()) return at;
  }
  return positions;
}

TEST(ByteSearchTest, EverySearchGivesTheFirstPositionWhereAllProbesHold) {
  std::mt19937 random(11);
  const auto below = [&](size_t limit) { return random() % limit; };
  // The bytes come in pairs that differ only in bit 0x20, such as "a" and "A", so a probe that
  // ignores this bit accepts both.
  constexpr std::string_view kBytes = "aAbB@`\xC3\xE3";
  size_t found = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::string_view bytes = kBytes.substr(0, 2 + 2 * below(4));
    ByteProbes probes;
    size_t reach = 0;
    for (ByteProbe& probe : probes) {
      const auto value = static_cast<uint8_t>(bytes[below(bytes.size())]);
      const uint8_t ignored = below(2) == 0 ? 0 : 0x20;
      // The value needs the ignored bits set, or the probe could never hold.
      probe = {.Offset = below(20), .Ignored = ignored, .Value = static_cast<uint8_t>(value | ignored)};
      reach = std::max(reach, probe.Offset);
    }
    // The text ends exactly where the farthest probe looks from the last position. There may be 0
    // positions, where a search must return 0.
    std::string text(reach + below(300), ' ');
    for (char& byte : text) byte = bytes[below(bytes.size())];
    const size_t positions = text.size() - reach;
    const size_t expected = SearchPlainly(text, positions, probes);
    found += expected < positions;
    for (const ProbeSearch search : ProbeSearches()) {
      ASSERT_EQ(search(text.data(), positions, probes), expected) << "round " << round;
    }
  }
  // If few rounds found a match, agreement between the searches would prove little.
  EXPECT_GT(found, 2000u);
}

TEST(ByteSearchTest, LastByteIsWhereAPlainSearchFindsIt) {
  std::mt19937 random(3);
  for (size_t size = 0; size < 200; ++size) {
    std::string text(size, 'x');
    EXPECT_EQ(FindLastByte(text, '\n'), std::string_view::npos);
    // For size 0, size - 1 wraps to a huge value, which the check below skips. Earlier marks stay
    // in the text, but the positions never decrease, so the newest mark is the last one.
    for (const size_t at : {size_t{0}, size / 3, size / 2, size - 1}) {
      if (at >= size) continue;
      text[at] = '\n';
      ASSERT_EQ(FindLastByte(text, '\n'), text.rfind('\n')) << "size " << size << ", at " << at;
    }
    for (char& byte : text) byte = random() % 40 == 0 ? '\n' : '\xC3';
    ASSERT_EQ(FindLastByte(text, '\n'), text.rfind('\n')) << "size " << size;
    ASSERT_EQ(FindLastByte(text, '\xC3'), text.rfind('\xC3')) << "size " << size;
  }
}

}  // namespace
}  // namespace qv::os
