/*
 * Finds a needle in two steps: a probe search skips positions where a few chosen bytes rule out a
 * match, then the whole needle is compared at the position left. The constructor lowers the needle
 * first and chooses the probes from that copy, so their offsets fit both.
 */
#include "scanner/searcher.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace qv::scanner {
namespace {

// Higher for a byte that session logs hold less often.
size_t Rarity(char byte) {
  constexpr std::string_view kCommonestFirst = " et\"anoisr\\cl:d,u0mp1_h2f-/.g34b5y6879wv{}kx()=qjz";
  // A byte not in the list gives npos, which is cut to the list's size, the highest rarity.
  return std::min(kCommonestFirst.find(byte), kCommonestFirst.size());
}

// Probes for the rarest bytes of the needle let through the fewest positions that then fail.
os::ByteProbes ChooseProbes(std::string_view needle) {
  os::ByteProbes probes;
  if (needle.empty()) return probes;

  std::vector<size_t> offsets(needle.size());
  std::iota(offsets.begin(), offsets.end(), 0);
  // Rarest first, and the later offset on a tie: "needle" gives "d", "l", "n", then its three "e"s
  // from the last.
  std::ranges::sort(offsets, std::greater(), [&](size_t at) { return std::pair(Rarity(needle[at]), at); });

  constexpr uint8_t kCaseBit = 'a' ^ 'A';
  for (size_t i = 0; i < probes.size(); ++i) {
    // A needle with fewer bytes than there are probes uses some of them again.
    const size_t at = offsets[i % offsets.size()];
    probes[i] = {.Offset = at,
                 .Ignored = ascii::IsLetter(needle[at]) ? kCaseBit : uint8_t{0},
                 .Value = static_cast<uint8_t>(needle[at])};
  }
  return probes;
}

}  // namespace

Searcher::Searcher(std::string_view needle, os::ProbeSearch search)
    : needle_(ascii::ToLower(needle)), probes_(ChooseProbes(needle_)), search_(search) {}

size_t Searcher::Find(std::string_view text) const {
  if (needle_.empty()) return 0;
  if (text.size() < needle_.size()) return std::string_view::npos;

  const size_t positions = text.size() - needle_.size() + 1;
  const auto lower = [](char byte) { return ascii::ToLower(byte); };
  for (size_t at = 0;; ++at) {
    // The result counts from `at`, and the full remaining count means no hit, which makes `at`
    // equal `positions`.
    at += search_(text.data() + at, positions - at, probes_);
    if (at == positions) return std::string_view::npos;
    if (std::ranges::equal(text.substr(at, needle_.size()), needle_, {}, lower)) return at;
  }
}

}  // namespace qv::scanner
