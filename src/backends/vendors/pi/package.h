#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/catalog/pi.h"

// Pi's extension packages, each pinned to one version and staged in a folder of its own.
namespace qv::vendors {

struct PiPackageSource {
  std::string Kind;  // "npm", with Name and Version, or "git", with the other three.
  std::string Name;
  std::string Version;
  std::string Host;
  std::string Path;
  std::string Commit;

  bool operator==(const PiPackageSource&) const = default;
};

// Reads npm:<name>@<exact-version> or git:<host>/<path>@<40-char-commit>.
Result<PiPackageSource> ParsePiPackageSource(std::string_view source);

// Where the package is staged.
std::string PiPackageDir(std::string_view source);

// The folder that Pi loads, in PiPackageDir or in a staging folder still to be moved there.
Result<std::string> PiPackageEntry(std::string_view source);
Result<std::string> PiPackageEntryIn(std::string_view dir, std::string_view source);

// Declares the staging in `dir` complete.
Status MarkPiPackageStaged(std::string_view dir, std::string_view source);
bool PiPackageStaged(std::string_view source);

struct PiActivePackages {
  std::vector<std::string> Sources;  // Distinct and sorted.
  std::vector<std::string> Entries;  // In the same order.
};

// The enabled packages. Fails, naming them all, when any is not staged.
Result<PiActivePackages> ActivePiPackages(std::span<const catalog::PiPackage> packages);

}  // namespace qv::vendors
