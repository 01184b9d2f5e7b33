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

// A bit for each of the 32 positions from `text` on. Always inlined: MinGW cannot align the stack for a call
// that passes such a vector.
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t Holds(const char* text, const ByteProbe& probe) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + probe.Offset));
  const __m256i folded = _mm256_or_si256(bytes, _mm256_set1_epi8(static_cast<char>(probe.Ignored)));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8(static_cast<char>(probe.Value)))));
}

[[gnu::target("avx2")]] size_t SearchWithAvx2(const char* text, size_t positions, const ByteProbes& probes) {
  const auto [first, second, third] = probes;
  size_t at = 0;
  for (; at + sizeof(__m256i) <= positions; at += sizeof(__m256i)) {
    const uint32_t hits = Holds(text + at, first) & Holds(text + at, second) & Holds(text + at, third);
    if (hits != 0) return at + static_cast<size_t>(std::countr_zero(hits));
  }
  return at + SearchPortably(text + at, positions - at, probes);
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

}  // namespace qv::os
