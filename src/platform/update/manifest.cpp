#include "platform/update/manifest.h"

#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/endpoints.h"
#include "platform/httpx/client.h"
#include "platform/version/version.h"

namespace qv::update {
namespace {

constexpr Duration kFetchTimeout = 10s;

struct BuildID {
  int64_t Build = 0;
  std::string CITag;
  std::string BuildDate;

  static void Fields(auto& self, auto&& field) {
    field("build", self.Build);
    field("ci_tag", self.CITag);
    field("build_date", self.BuildDate);
  }
};

struct ManifestFile {
  BuildID ID;
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;

  static void Fields(auto& self, auto&& field) {
    BuildID::Fields(self.ID, field);
    field("name", self.Name);
    field("sha256", self.SHA256);
    field("size", self.Size);
  }
};

struct Manifest {
  BuildID ID;
  std::map<std::string, ManifestFile> Files;

  static void Fields(auto& self, auto&& field) {
    BuildID::Fields(self.ID, field);
    field("files", self.Files);
  }
};

Result<int64_t> ReleaseID(const BuildID& id) {
  const auto tag = version::ParseCITag(id.CITag);
  if (!tag) return Errorf("release manifest carries no valid ci_tag ({})", Quoted(id.CITag));
  if (id.Build != 0 && id.Build != tag->Build) {
    return Errorf("release manifest is inconsistent: build {}, ci_tag {}", id.Build, id.CITag);
  }
  return tag->Build;
}

Result<Manifest> FetchManifest(const Context& ctx, std::string_view address) {
  const httpx::Response response =
      TRY(httpx::Client(kFetchTimeout).Do(ctx, httpx::Get(address, {{"Accept", "application/json"}})));
  if (response.Status != 200) return Errorf("release manifest {} returned {}", address, response.Status);
  Manifest manifest = TRY(json::DecodeFirst<Manifest>(response.Body).Wrap("decoding release manifest"));
  TRY(ReleaseID(manifest.ID));
  return manifest;
}

}  // namespace

std::string ManifestURL() {
  return FirstNonBlank(config::Get("UPDATE_MANIFEST_URL"), endpoints::kReleaseManifest);
}

std::string Platform(std::string_view os, std::string_view arch) { return fmt::format("{}-{}", os, arch); }

Result<Release> FetchRelease(const Context& ctx, std::string_view manifest_url, std::string_view platform) {
  Manifest manifest = TRY(FetchManifest(ctx, manifest_url));
  const ManifestFile& file = manifest.Files[std::string(platform)];
  if (file.Name.empty() || file.SHA256.empty()) {
    return Errorf("the latest release in {} has no archive for {}", manifest_url, platform);
  }
  const BuildID& id = file.ID.CITag.empty() && file.ID.Build == 0 ? manifest.ID : file.ID;
  const int64_t build = TRY(ReleaseID(id).Wrap("{} entry", platform));
  if (ContainsAnyChar(file.Name, "/\\")) {
    return Errorf("release manifest names an invalid file {}", Quoted(file.Name));
  }
  const url::URL base = TRY(url::Parse(manifest_url));
  const auto published = ParseRFC3339(id.BuildDate);
  return Release{
      .Build = build,
      .CITag = id.CITag,
      .PublishedAt = published ? FormatRFC3339Nano(*published) : std::string(kUnknownDate),
      .Asset = Asset{.Platform = std::string(platform),
                     .Name = file.Name,
                     .URL = base.Resolve({.Path = file.Name}).String(),
                     .SHA256 = file.SHA256,
                     .Size = file.Size},
  };
}

}  // namespace qv::update
