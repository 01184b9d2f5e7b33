#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The inner loops of a substring search, in the widest vector instructions that the processor has.

namespace qv::os {

// Holds at a position when the byte `Offset` further on, with the bits of `Ignored` set, equals `Value`.
struct ByteProbe {
  size_t Offset = 0;
  uint8_t Ignored = 0;
  uint8_t Value = 0;
};

// Where a text has few distinct bytes, each probe lets through about one position in ten: four of them
// leave one in ten thousand to be compared in full.
using ByteProbes = std::array<ByteProbe, 4>;

// Gives the first of `positions` positions of `text` at which all probes hold, or `positions` when there is
// none. The text must reach as far as the probes do from the last position.
using ProbeSearch = size_t (*)(const char* text, size_t positions, const ByteProbes& probes);

// The searches that this processor can run, the fastest first. The last one is portable.
std::span<const ProbeSearch> ProbeSearches();

// Where the last `byte` of `text` is, or npos.
size_t FindLastByte(std::string_view text, char byte);

}  // namespace qv::os
