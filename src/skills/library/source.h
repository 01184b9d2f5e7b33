#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/format/skill.h"
#include "skills/scan/scan.h"

// The libraries that skills come from: two built-in ones and the rows of skill_sources. `db` is null in a
// worker without a database.
namespace qv::skills {

inline constexpr std::string_view kLocalLibrary = "local";
inline constexpr std::string_view kPresetLibrary = "preset";

inline constexpr std::string_view kKindDir = "dir";
inline constexpr std::string_view kKindGit = "git";
inline constexpr std::string_view kKindArchive = "archive";
inline constexpr std::string_view kKindIndex = "index";
inline constexpr std::string_view kKindRemote = "remote";

inline constexpr std::string_view kTrusted = "trusted";
inline constexpr std::string_view kUnverified = "unverified";

// What a query selects to be read as a SkillSource.
inline constexpr std::string_view kSourceColumns =
    "id, name, kind, location, ref, pinned_sha, exclude, enabled, priority, last_synced_at, last_error, "
    "config, credential_ref, trust, auto_update";

struct SkillSource {
  int64_t ID = 0;  // 0 for a built-in library.
  std::string Name;
  std::string Kind;
  std::string Location;
  std::string Ref;                   // What a git library follows; empty means "HEAD".
  std::string PinnedSHA;             // The version that the operator confirmed.
  std::vector<std::string> Exclude;  // Names and paths of folders that discovery passes over.
  bool Enabled = false;
  int64_t Priority = 0;  // Lower comes first.
  bool Builtin = false;
  std::optional<Time> LastSyncedAt;
  std::string LastError;
  json::Raw Config;
  std::string CredentialRef;  // A vault reference; never written to JSON.
  std::string Trust;
  bool AutoUpdate = false;

  // The trimmed text under `key` in `Config`; empty for anything else.
  std::string ConfigString(std::string_view key) const;

  // Whether the library is a folder of the operator's, as opposed to one that is fetched.
  bool IsFolder() const { return Kind.empty() || Kind == kKindDir; }

  // Its folder on this host.
  std::string Root() const;

  // Whether a scan that only warns counts against its skills.
  bool Untrusted() const { return !IsFolder() && Trust != kTrusted; }

  // How the folders of its skills are read and scanned.
  Links LinkPolicy() const { return IsFolder() ? Links::kFollow : Links::kRefuse; }
  ScanMode ScanPolicy() const {
    return Kind == kKindArchive || Kind == kKindIndex ? ScanMode::kUntrusted : ScanMode::kOrdinary;
  }

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("name", self.Name);
    field("kind", self.Kind);
    field("location", self.Location);
    field("ref", self.Ref);
    field("pinned_sha", self.PinnedSHA);
    field("exclude", self.Exclude);
    field("enabled", self.Enabled);
    field("priority", self.Priority);
    field("builtin", self.Builtin);
    field("last_synced_at", self.LastSyncedAt);
    field("last_error", self.LastError);
    field("config", self.Config, json::kOmitEmpty);
    field("trust", self.Trust);
    field("auto_update", self.AutoUpdate);
  }

  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.Name, self.Kind, self.Location, self.Ref, self.PinnedSHA, self.Exclude, self.Enabled,
         self.Priority, self.LastSyncedAt, self.LastError, self.Config, self.CredentialRef, self.Trust,
         self.AutoUpdate);
  }
};

// An entry of `Exclude` without the white space and the slashes around it.
std::string_view TrimExclusion(std::string_view entry);

using SkillSources = std::vector<SkillSource>;

SkillSource LocalSource();
std::optional<SkillSource> PresetSource();

struct SourceListing {
  SkillSources Sources;
  std::optional<Error> Err;  // Why stored libraries are missing from the list.
};

// Every library, enabled or not: "local", "preset", then the stored ones by priority and id.
SourceListing ListSkillSources(const Context& ctx, db::Execer* db);

// The enabled libraries in that order. With the database down these are the built-in ones.
SkillSources LoadSkillSources(const Context& ctx, db::Execer* db);

// A stored library, or db::kErrNoRows.
Result<SkillSource> GetSkillSource(const Context& ctx, db::Execer& db, int64_t id);

// The first library of that name, or null.
const SkillSource* FindSource(const SkillSources& sources, std::string_view name);

}  // namespace qv::skills
