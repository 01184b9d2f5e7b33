/*
 * Reads version numbers out of install folder names and orders the folders by them. The candidates
 * carry their numbers as a list, so that 16 sorts above 9, which comparing text would not do.
 */
#include "desktop/process/pgdirs.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/path.h"
#include "base/stable_sort.h"

namespace qv::process {

std::optional<PgBinCandidate> PostgresDirCandidate(std::string_view parent, std::string_view name,
                                                   std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  PgBinCandidate candidate{.BinDir = path::Join(parent, name, "bin")};
  std::string_view rest = name.substr(prefix.size());
  // Each turn skips to the next digit and takes the whole run: "15.4" gives 15, then 4. Text after
  // the last digit leaves an empty run and ends the loop.
  while (!rest.empty()) {
    const auto digit = std::ranges::find_if(rest, ascii::IsDigit);
    rest.remove_prefix(static_cast<size_t>(digit - rest.begin()));
    const auto end = std::ranges::find_if_not(rest, ascii::IsDigit);
    const std::string_view run = rest.substr(0, static_cast<size_t>(end - rest.begin()));
    uint32_t number = 0;
    const auto [stop, error] = std::from_chars(run.data(), run.data() + run.size(), number);
    // A run too long for 32 bits is skipped.
    if (!run.empty() && error == std::errc() && stop == run.data() + run.size())
      candidate.Version.push_back(number);
    rest.remove_prefix(run.size());
  }
  return candidate;
}

void SortNewestFirst(std::vector<PgBinCandidate>& candidates) {
  StableSort(candidates, [](const PgBinCandidate& a, const PgBinCandidate& b) {
    // The swapped arguments make the order descending: {16, 4} comes before {16}, and an empty
    // version comes last.
    return std::ranges::lexicographical_compare(b.Version, a.Version);
  });
}

}  // namespace qv::process
