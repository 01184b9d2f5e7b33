#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"
#include "skills/library/catalog_entry.h"
#include "skills/library/source.h"
#include "skills/scan/report.h"

// The installed skills of an index library: installed/<slug>@<version>/<slug>/, and a pin for each slug.
namespace qv::skills {

struct InstalledVersion {
  std::string Version;
  std::string SHA256;
  std::string Dir;  // The name of its folder.

  static void Fields(auto& self, auto&& field) {
    field("version", self.Version);
    field("sha256", self.SHA256);
    field("dir", self.Dir);
  }
};

struct IndexPin {
  InstalledVersion Current;
  std::optional<InstalledVersion> Previous;

  static void Fields(auto& self, auto&& field) {
    InstalledVersion::Fields(self.Current, field);
    field("previous", self.Previous, json::kOmitEmpty);
  }
};

struct IndexPins {
  StringMap<IndexPin> Skills;  // By slug.

  static void Fields(auto& self, auto&& field) { field("skills", self.Skills); }
};

Result<IndexPins> LoadIndexPins(const SkillSource& source);

// The folder of an installed version.
std::string PinDir(const SkillSource& source, std::string_view slug, const InstalledVersion& installed);

// Unpacks and pins the entry's archive, whose sha256 the caller has checked, keeping one earlier version.
// Hold LockProviderState. A failure leaves the pins as they were, and carries the scan's report if there was
// one.
Result<ScanReport> InstallIndexEntry(const SkillSource& source, const CatalogEntry& listed,
                                     std::string_view zip);

}  // namespace qv::skills
