#include "os/byte_search.h"

#include <algorithm>
#include <bit>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace qv::os {
namespace {

size_t SearchPortably(const char* text, size_t positions, const ByteProbes& probes) {
  for (size_t at = 0; at < positions; ++at) {
    const auto holds = [&](const ByteProbe& probe) {
      return (static_cast<uint8_t>(text[at + probe.Offset]) | probe.Ignored) == probe.Value;
    };
    if (std::ranges::all_of(probes, holds)) return at;
  }
  return positions;
}

#ifdef __x86_64__

constexpr size_t kLanes = sizeof(__m256i);

// The helpers are always inlined: MinGW cannot align the stack for a call that passes such a vector.

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Load(const char* text) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
}

[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t Bits(__m256i lanes) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lanes));
}

// A probe with its bytes repeated across a vector.
struct Avx2Probe {
  size_t Offset;
  __m256i Ignored;
  __m256i Value;
};

using Avx2Probes = std::array<Avx2Probe, std::tuple_size_v<ByteProbes>>;

[[gnu::target("avx2"), gnu::always_inline]] inline Avx2Probe Widen(const ByteProbe& probe) {
  return {.Offset = probe.Offset,
          .Ignored = _mm256_set1_epi8(static_cast<char>(probe.Ignored)),
          .Value = _mm256_set1_epi8(static_cast<char>(probe.Value))};
}

// Each probe is spelled out rather than looped over, so that all of them stay in registers.
[[gnu::target("avx2"), gnu::always_inline]] inline Avx2Probes Widen(const ByteProbes& probes) {
  static_assert(std::tuple_size_v<ByteProbes> == 4);
  return {Widen(probes[0]), Widen(probes[1]), Widen(probes[2]), Widen(probes[3])};
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Holds(const char* text, const Avx2Probe& probe) {
  return _mm256_cmpeq_epi8(_mm256_or_si256(Load(text + probe.Offset), probe.Ignored), probe.Value);
}

// A byte of all ones for each of the 32 positions from `text` on at which every probe holds. The probes'
// lanes are combined before any is turned into bits, which costs a step of its own.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i AllHold(const char* text,
                                                                   const Avx2Probes& probes) {
  return _mm256_and_si256(_mm256_and_si256(Holds(text, probes[0]), Holds(text, probes[1])),
                          _mm256_and_si256(Holds(text, probes[2]), Holds(text, probes[3])));
}

// Two vectors a step, with one test of both, since a step that holds is rare. The last positions are looked
// at in one vector that reaches back over some already seen, rather than one at a time.
[[gnu::target("avx2")]] size_t SearchWithAvx2(const char* text, size_t positions, const ByteProbes& probes) {
  if (positions < kLanes) return SearchPortably(text, positions, probes);
  const Avx2Probes lanes = Widen(probes);
  size_t at = 0;
  for (; at + 2 * kLanes <= positions; at += 2 * kLanes) {
    const __m256i low = AllHold(text + at, lanes);
    const __m256i high = AllHold(text + at + kLanes, lanes);
    const __m256i either = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(either, either) == 0) {
      const uint64_t bits = Bits(low) | uint64_t{Bits(high)} << kLanes;
      return at + static_cast<size_t>(std::countr_zero(bits));
    }
  }
  while (at < positions) {
    const size_t from = std::min(at, positions - kLanes);
    const uint32_t bits = Bits(AllHold(text + from, lanes)) >> (at - from);
    if (bits != 0) return at + static_cast<size_t>(std::countr_zero(bits));
    at = from + kLanes;
  }
  return positions;
}

[[gnu::target("avx2")]] size_t FindLastWithAvx2(std::string_view text, char byte) {
  const __m256i wanted = _mm256_set1_epi8(byte);
  size_t end = text.size();
  for (; end >= kLanes; end -= kLanes) {
    const uint32_t bits = Bits(_mm256_cmpeq_epi8(Load(text.data() + end - kLanes), wanted));
    if (bits != 0) return end - 1 - static_cast<size_t>(std::countl_zero(bits));
  }
  return text.substr(0, end).rfind(byte);
}

#endif

}  // namespace

std::span<const ProbeSearch> ProbeSearches() {
#ifdef __x86_64__
  static constexpr ProbeSearch kWithAvx2[] = {SearchWithAvx2, SearchPortably};
  if (__builtin_cpu_supports("avx2")) return kWithAvx2;
#endif
  static constexpr ProbeSearch kPortable[] = {SearchPortably};
  return kPortable;
}

size_t FindLastByte(std::string_view text, char byte) {
#ifdef __x86_64__
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return FindLastWithAvx2(text, byte);
#endif
  return text.rfind(byte);
}

}  // namespace qv::os
