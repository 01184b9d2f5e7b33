#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The inner loop of a substring search, in the widest vector instructions that the processor has.

namespace qv::os {

// Holds at a position when the byte `Offset` further on, with the bits of `Ignored` set, equals `Value`.
struct ByteProbe {
  size_t Offset = 0;
  uint8_t Ignored = 0;
  uint8_t Value = 0;
};

using ByteProbes = std::array<ByteProbe, 3>;

// Gives the first of `positions` positions of `text` at which all probes hold, or `positions` when there is
// none. The text must reach as far as the probes do from the last position.
using ProbeSearch = size_t (*)(const char* text, size_t positions, const ByteProbes& probes);

// The searches that this processor can run, the fastest first. The last one is portable.
std::span<const ProbeSearch> ProbeSearches();

}  // namespace qv::os
