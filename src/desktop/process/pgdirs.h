#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Install folders of PostgreSQL, named for their version ("16", "15.4").
namespace qv::process {

struct PgBinCandidate {
  // The runs of digits in the folder's name; empty for a name without digits.
  std::vector<uint32_t> Version;
  // The folder joined with "bin".
  std::string BinDir;
};

// A candidate for the entry `name` of `parent` when the name begins with `prefix`.
std::optional<PgBinCandidate> PostgresDirCandidate(std::string_view parent, std::string_view name,
                                                   std::string_view prefix);

// Newest first: number by number, a longer version newer when one begins the other; equals keep their order.
void SortNewestFirst(std::vector<PgBinCandidate>& candidates);

}  // namespace qv::process
