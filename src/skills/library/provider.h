#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "skills/format/skill.h"
#include "skills/library/catalog_entry.h"  // IWYU pragma: export
#include "skills/library/source.h"         // IWYU pragma: export
#include "skills/scan/scan.h"

// Each kind of library is one provider, reached through the process's registry.
namespace qv::skills {

struct SourceCaps {
  bool Writable = false;
  bool Pinned = false;  // It keeps a confirmed version, which Update moves.
  bool NeedsCredential = false;
  bool Remote = false;
  bool StoreOnDisk = false;
  bool Catalog = false;  // It is a Cataloguer.

  bool operator==(const SourceCaps&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("writable", self.Writable);
    field("pinned", self.Pinned);
    field("needs_credential", self.NeedsCredential);
    field("remote", self.Remote);
    field("store_on_disk", self.StoreOnDisk);
    field("catalog", self.Catalog);
  }
};

// An installed skill of which the catalogue has another version.
struct SkillUpdate {
  std::string Name;
  std::string Installed;
  std::string Incoming;
  std::string SHA256;

  bool operator==(const SkillUpdate&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("installed", self.Installed);
    field("incoming", self.Incoming);
    field("sha256", self.SHA256, json::kOmitEmpty);
  }
};

struct SourceSyncStatus {
  std::string PinnedSHA;                   // Where the library stands.
  std::string Head;                        // The newest version at its location.
  std::vector<std::string> Incoming;       // A line for each change between the two.
  std::vector<std::string> ChangedSkills;  // The relative folders that differ.
  std::vector<SkillUpdate> Updates;

  static void Fields(auto& self, auto&& field) {
    field("pinned_sha", self.PinnedSHA);
    field("head", self.Head);
    field("incoming", self.Incoming);
    field("changed_skills", self.ChangedSkills);
    field("updates", self.Updates, json::kOmitEmpty);
  }
};

// One object serves all libraries of its kind, on any number of threads at once.
class SkillSourceProvider {
 public:
  virtual ~SkillSourceProvider() = default;

  virtual std::string_view Kind() const = 0;
  virtual SourceCaps Capabilities() const = 0;

  // Whether a library may be created with this location and configuration.
  virtual Status ValidateLocation(std::string_view location, const json::Raw& config) const = 0;

  // Refreshes the library from its location without moving a confirmed pin.
  virtual Result<SourceSyncStatus> Sync(const Context& ctx, const SkillSource& source) = 0;

  // Moves the pin to `target` and returns the new pin.
  virtual Result<std::string> Update(const Context& ctx, const SkillSource& source,
                                     std::string_view target) = 0;

  // The skills on offer now, each with its Source and SourceID.
  virtual Result<std::vector<Skill>> Discover(const Context& ctx, const SkillSource& source,
                                              Bodies bodies) = 0;

  // A skill's instructions for a run. Only a kind that keeps no folders has more to do than this.
  virtual Result<std::string> Body(const Context&, const SkillSource&, const Skill& skill) {
    return skill.Body;
  }

  // Deletes what the kind stored on this host for the library.
  virtual Status Remove(const Context& ctx, const SkillSource& source) = 0;
};

// What a provider may be besides; see ProviderAs.

class Differ {
 public:
  virtual ~Differ() = default;

  // Every file of the skill in the incoming version.
  virtual Result<FileSet> IncomingFiles(const Context& ctx, const SkillSource& source,
                                        const Skill& skill) = 0;
};

class Rollbacker {
 public:
  virtual ~Rollbacker() = default;

  // Returns the library to an earlier version, and gives the new pin.
  virtual Result<std::string> Rollback(const Context& ctx, const SkillSource& source,
                                       std::string_view target) = 0;
};

class Cataloguer {
 public:
  virtual ~Cataloguer() = default;

  virtual Result<std::vector<CatalogEntry>> Catalog(const Context& ctx, const SkillSource& source,
                                                    std::string_view query) = 0;

  // A failure that the scan caused carries its report: see ScanReportOf.
  virtual Result<ScanReport> Install(const Context& ctx, const SkillSource& source,
                                     std::string_view slug) = 0;
};

// Replaces a provider of the same kind. The registry starts with "dir", which the built-in libraries need.
void RegisterSkillSourceProvider(std::shared_ptr<SkillSourceProvider> provider);

// The provider of exactly that kind, or null.
std::shared_ptr<SkillSourceProvider> ProviderFor(std::string_view kind);

// `ProviderAs<Rollbacker>(source.Kind)`; null when the kind is unknown or cannot do that.
template <class Ability>
std::shared_ptr<Ability> ProviderAs(std::string_view kind) {
  return std::dynamic_pointer_cast<Ability>(ProviderFor(kind));
}

// All false for an unknown kind.
SourceCaps CapabilitiesOf(std::string_view kind);

// Sorted.
std::vector<std::string> SkillSourceKinds();

// Whether a library of that kind may be created with this location and configuration.
Status ValidSkillSourceConfig(std::string_view kind, std::string_view location, const json::Raw& config);

}  // namespace qv::skills
