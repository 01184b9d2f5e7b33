/*
 * Parses pinned package sources, derives from each the folder where it is staged, and gathers the
 * enabled packages for a run. The folder depends on the source string alone, so no index of
 * installed packages is kept. Staging ends with a marker file, and a package counts as staged only
 * when both the marker and the folder that Pi loads are there.
 */
#include "backends/vendors/pi/package.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::vendors {
namespace {

constexpr size_t kMaxSourceSize = 300;
constexpr std::string_view kStagedMarker = ".qvk-staged";

// Only an exact version matches, so "^1.2.3" and "01.2.3" are refused. Scope and name must each
// begin with a letter or digit, which keeps ".." out of the path that PiPackageEntryIn builds from
// the name.
std::optional<PiPackageSource> ParseNpmSource(std::string_view source) {
  static const Regex kNpm(
      R"(^npm:((?:@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*))"
      R"(@((?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*))"
      R"((?:-(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*)?)"
      R"((?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?)$)");
  const auto match = kNpm.Find(source);
  if (!match) return std::nullopt;
  return PiPackageSource{.Kind = "npm", .Name = match->Str(1), .Version = match->Str(2)};
}

std::optional<PiPackageSource> ParseGitSource(std::string_view source) {
  static const Regex kGit(
      R"(^git:([a-z0-9][a-z0-9.-]*(?::\d+)?)/([A-Za-z0-9._~-]+(?:/[A-Za-z0-9._~-]+)*)@([0-9a-f]{40})$)");
  // The pattern allows dots in a path segment, so "a/../b" would match it and has to be refused
  // here.
  const auto is_dots = [](std::string_view segment) { return IsOneOf(segment, {".", ".."}); };
  const auto match = kGit.Find(source);
  if (!match || std::ranges::any_of(Split((*match)[2], "/"), is_dots)) return std::nullopt;
  return PiPackageSource{
      .Kind = "git", .Host = match->Str(1), .Path = match->Str(2), .Commit = match->Str(3)};
}

}  // namespace

Result<PiPackageSource> ParsePiPackageSource(std::string_view source) {
  if (source.size() <= kMaxSourceSize) {
    if (auto npm = ParseNpmSource(source)) return std::move(*npm);
    if (auto git = ParseGitSource(source)) return std::move(*git);
  }
  return Errorf("{} must be npm:<name>@<exact-version> or git:<host>/<path>@<40-char-commit>",
                Quoted(source));
}

std::string PiPackageDir(std::string_view source) {
  // Hashing the whole source gives each version its own folder and keeps the slashes and colons of
  // the source out of the path.
  return path::Join(PiHome(), "packages", crypto::Sha256Hex(source));
}

Result<std::string> PiPackageEntry(std::string_view source) {
  return PiPackageEntryIn(PiPackageDir(source), source);
}

Result<std::string> PiPackageEntryIn(std::string_view dir, std::string_view source) {
  const PiPackageSource package = TRY(ParsePiPackageSource(source));
  // A scoped name such as "@scope/tool" becomes two levels below node_modules.
  return package.Kind == "git" ? path::Join(dir, "repo") : path::Join(dir, "node_modules", package.Name);
}

// To be called last, once the contents are in place, since PiPackageStaged takes the file's
// presence as the sign of completion and does not read it.
Status MarkPiPackageStaged(std::string_view dir, std::string_view source) {
  return os::WriteFile(path::Join(dir, kStagedMarker), fmt::format("{}\n", source), os::kPrivateFile);
}

bool PiPackageStaged(std::string_view source) {
  const auto entry = PiPackageEntry(source);
  return entry && os::Exists(path::Join(PiPackageDir(source), kStagedMarker)) && os::IsDir(*entry);
}

Result<PiActivePackages> ActivePiPackages(std::span<const catalog::PiPackage> packages) {
  // The set drops duplicates and fixes the order that Sources and Entries share.
  StringSet enabled;
  for (const catalog::PiPackage& package : packages) {
    if (package.Enabled) enabled.insert(package.Source);
  }

  PiActivePackages active{.Sources = ToStrings(enabled)};
  std::vector<std::string> missing;
  for (const std::string& source : enabled) {
    // An enabled source that does not parse fails here at once, before the missing ones are
    // reported.
    active.Entries.push_back(TRY(PiPackageEntry(source)));
    if (!PiPackageStaged(source)) missing.push_back(source);
  }
  if (missing.empty()) return active;
  return Errorf(
      "Pi package not installed: {}. Install it or disable it in Settings → Vendors; here, stage it with "
      "`POST /internal/pi/packages/install`, or switch it off in the setting `pi_packages`",
      Join(missing, ", "));
}

}  // namespace qv::vendors
