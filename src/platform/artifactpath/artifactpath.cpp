#include "platform/artifactpath/artifactpath.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"

namespace qv::artifactpath {
namespace {

constexpr auto kSecretElements = std::to_array<std::string_view>(
    {".aws", ".ssh", ".kube", ".gnupg", ".netrc", ".npmrc", ".docker", ".pypirc", ".git-credentials"});
constexpr auto kSecretPrefixes =
    std::to_array<std::string_view>({".env.", "id_rsa", "id_ed25519", "id_ecdsa"});
constexpr auto kSecretSuffixes = std::to_array<std::string_view>({".pem", ".key", ".p12", ".pfx", ".kdbx"});

bool IsSecretName(std::string_view name) {
  return name == ".env" ||
         std::ranges::any_of(kSecretPrefixes,
                             [&](std::string_view prefix) { return name.starts_with(prefix); }) ||
         std::ranges::any_of(kSecretSuffixes,
                             [&](std::string_view suffix) { return name.ends_with(suffix); });
}

bool StartsWithDrive(std::string_view path) {
  return path.size() >= 2 && ascii::IsLetter(path[0]) && path[1] == ':';
}

}  // namespace

Status Check(std::string_view path) {
  const std::string slashed = ReplaceAll(Trim(path), "\\", "/");
  if (slashed.empty()) return Errorf("path is required");
  if (slashed.starts_with('/') || StartsWithDrive(slashed) || path::IsAbs(path)) {
    return Errorf("path {} must be relative to your working directory", Quoted(path));
  }
  if (Contains(Split(slashed, "/"), "..")) return Errorf("path {} must not contain ..", Quoted(path));
  if (Secret(slashed)) return Errorf("{} looks like a credentials file and cannot be filed", path);
  return {};
}

bool Secret(std::string_view path) {
  const std::string slashed = ToLower(ReplaceAll(path, "\\", "/"));
  const auto marks_secret = [](std::string_view element) { return Contains(kSecretElements, element); };
  // Cleaning keeps ".env/." from passing as a file named ".".
  return std::ranges::any_of(Split(slashed, "/"), marks_secret) ||
         IsSecretName(path::kSlash.Base(path::kSlash.Clean(slashed)));
}

}  // namespace qv::artifactpath
