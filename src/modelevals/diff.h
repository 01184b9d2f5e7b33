#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What an attempt changed, read from git's listings. Paths that git quoted are unquoted.
namespace qv::modelevals {

inline constexpr char kUntracked = '?';

struct DiffFile {
  std::string Path;  // From the repository's root; of a rename the new one.
  int64_t Added = 0;
  int64_t Deleted = 0;
  bool Binary = false;
  char Status = 'M';  // Git's letter, or kUntracked.

  bool operator==(const DiffFile&) const = default;
};

struct DiffTotals {
  int64_t Files = 0;
  int64_t Added = 0;
  int64_t Deleted = 0;
};

struct DiffFacts {
  std::vector<DiffFile> Files;
  std::string TestPatch;  // The changes to test files, without context lines.

  DiffTotals Totals() const;
  // Whether a path as an agent writes it names a changed file: "a.ts:12" names "src/a.ts".
  bool Has(std::string_view reference) const;
};

// Reads the output of "git diff --numstat".
std::vector<DiffFile> ParseNumstat(std::string_view listing);

// Gives the entries their letters from the output of "git diff --name-status".
std::vector<DiffFile> ApplyNameStatus(std::vector<DiffFile> files, std::string_view listing);

// Reads the output of "git diff --raw --numstat": the counts of the one with the letters of the other, as
// ApplyNameStatus gives them.
std::vector<DiffFile> ParseRawNumstat(std::string_view listing);

// Appends the paths of a listing with one a line, unless they are there already.
std::vector<DiffFile> AddUntracked(std::vector<DiffFile> files, std::string_view listing,
                                   const std::function<int64_t(std::string_view path)>& count_lines = {});

// A path as an agent or a compiler writes it, with forward slashes and without "./" or a line number.
std::string CleanRef(std::string_view reference);

}  // namespace qv::modelevals
