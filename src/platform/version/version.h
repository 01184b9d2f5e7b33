#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/version/stamp.h"

// Which build is running.
namespace qv::version {

// Builds compare by Build alone, and only when both have a number.
struct Info {
  std::string Service = "worker";
  std::string Semver;
  int64_t Build = 0;  // 0 for a build that was not published.
  std::string CITag;  // "267-09e7479"
  std::string GitSHA;
  std::string BuildDate;
  bool Dirty = false;
  std::string OS;               // "windows" or "linux"
  std::string Arch;             // "amd64" or "arm64"
  std::string Source = "none";  // Of CITag: "env", "ldflags" (the stamp) or "none".

  static void Fields(auto& self, auto&& field) {
    field("service", self.Service);
    field("semver", self.Semver);
    field("build", self.Build);
    field("ci_tag", self.CITag);
    field("git_sha", self.GitSHA);
    field("build_date", self.BuildDate);
    field("dirty", self.Dirty, json::kOmitEmpty);
    field("os", self.OS);
    field("arch", self.Arch);
    field("source", self.Source);
  }
};

// This program's identity, resolved at the first call and fixed from then on.
const Info& Current();

// The identity that `stamp`, the configuration and any version.json give now. A missing input leaves its
// field empty.
Info Resolve(const Stamp& stamp);

struct CITag {
  int64_t Build = 0;
  std::string Rest;
};

// Reads a number above 0, a hyphen and more text.
std::optional<CITag> ParseCITag(std::string_view text);

// The stamped semantic version if it has the form N.N.N, else "".
std::string StampedSemver();

}  // namespace qv::version
