#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::update {

// The archive of a release for one platform.
struct Asset {
  std::string Platform;
  std::string Name;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;

  static void Fields(auto& self, auto&& field) {
    field("platform", self.Platform);
    field("name", self.Name);
    field("url", self.URL);
    field("sha256", self.SHA256);
    field("size", self.Size);
  }
};

// Readers expect this for a release without a date. It lies outside the range of Time.
inline constexpr std::string_view kUnknownDate = "0001-01-01T00:00:00Z";

struct Release {
  int64_t Build = 0;
  std::string CITag;
  std::string PublishedAt{kUnknownDate};  // RFC 3339.
  std::optional<update::Asset> Asset;

  static void Fields(auto& self, auto&& field) {
    field("build", self.Build);
    field("ci_tag", self.CITag);
    field("published_at", self.PublishedAt);
    field("asset", self.Asset, json::kOmitEmpty);
  }
};

// UPDATE_MANIFEST_URL, else the built-in address.
std::string ManifestURL();

// The manifest's name for a platform: "windows-amd64".
std::string Platform(std::string_view os, std::string_view arch);

// The newest release for `platform`. A manifest without an archive for it is an error.
Result<Release> FetchRelease(const Context& ctx, std::string_view manifest_url, std::string_view platform);

}  // namespace qv::update
