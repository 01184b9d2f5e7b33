#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "skills/format/skill.h"

namespace qv::skills {

// One skill as a publisher's catalogue describes it.
struct IndexEntry {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Version;
  std::string License;
  std::string Author;
  std::string Homepage;
  std::vector<std::string> Compatibility;
  std::string ArchiveURL;
  std::string SHA256;  // Of that archive.
  std::string UpdatedAt;
  std::string BodyURL;  // Where a prompt-only skill's instructions are served.
  std::vector<SkillParam> Parameters;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("display_name", self.DisplayName, json::kOmitEmpty);
    field("description", self.Description);
    field("version", self.Version);
    field("license", self.License, json::kOmitEmpty);
    field("author", self.Author, json::kOmitEmpty);
    field("homepage", self.Homepage, json::kOmitEmpty);
    field("compatibility", self.Compatibility, json::kOmitEmpty);
    field("archive_url", self.ArchiveURL, json::kOmitEmpty);
    field("sha256", self.SHA256, json::kOmitEmpty);
    field("updated_at", self.UpdatedAt, json::kOmitEmpty);
    field("body_url", self.BodyURL, json::kOmitEmpty);
    field("parameters", self.Parameters, json::kOmitEmpty);
  }
};

// An entry together with what this worker has of it.
struct CatalogEntry {
  IndexEntry Entry;
  std::string Slug;
  std::string Installed;  // The version in use, if any.
  bool Update = false;

  static void Fields(auto& self, auto&& field) {
    IndexEntry::Fields(self.Entry, field);
    field("slug", self.Slug);
    field("installed", self.Installed, json::kOmitEmpty);
    field("update", self.Update);
  }
};

}  // namespace qv::skills
