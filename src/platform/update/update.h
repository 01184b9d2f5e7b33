#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/update/manifest.h"  // IWYU pragma: export
#include "platform/version/version.h"

// Tells the operator of newer published builds; nothing is downloaded or installed. The pool may be null:
// what the database does not take is remembered for the life of the process.
namespace qv::update {

struct InstallCommands {
  std::string Unix;
  std::string Windows;

  static void Fields(auto& self, auto&& field) {
    field("unix", self.Unix);
    field("windows", self.Windows);
  }
};

struct Status {
  version::Info Current;
  std::optional<Release> Latest;
  bool Available = false;   // Latest is newer than Current, whether dismissed or not.
  bool Comparable = false;  // Current has a build number.
  bool Enabled = false;
  int64_t DismissedBuild = 0;
  std::string ManifestURL;
  std::string Source;
  std::optional<Time> CheckedAt;
  bool Stale = false;  // The last check failed, and Latest is an older answer.
  std::string Error;
  std::string Note;
  std::string UpdateCommand;
  std::optional<InstallCommands> Install;

  static void Fields(auto& self, auto&& field) {
    field("current", self.Current);
    field("latest", self.Latest);
    field("available", self.Available);
    field("comparable", self.Comparable);
    field("enabled", self.Enabled);
    field("dismissed_build", self.DismissedBuild);
    field("manifest_url", self.ManifestURL, json::kOmitEmpty);
    field("source", self.Source);
    field("checked_at", self.CheckedAt);
    field("stale", self.Stale);
    field("error", self.Error, json::kOmitEmpty);
    field("note", self.Note, json::kOmitEmpty);
    field("update_command", self.UpdateCommand, json::kOmitEmpty);
    field("install", self.Install, json::kOmitEmpty);
  }
};

// The time between checks; at least an hour.
Duration Interval(const Context& ctx, db::Pool* pool);

// Whether automatic checks and notices are on.
bool Enabled(const Context& ctx, db::Pool* pool);

// The cached answer, refreshed first if a check is due and Enabled.
Status Get(const Context& ctx, db::Pool* pool, const version::Info& running = version::Current());

// Refreshes in any case.
Status Check(const Context& ctx, db::Pool* pool, const version::Info& running = version::Current());

// The build to announce, or 0. Call MarkNotified once the notice is out, and it is not offered again.
int64_t NotifyTarget(const Context& ctx, db::Pool* pool, const Status& status);
qv::Status MarkNotified(const Context& ctx, db::Pool* pool, int64_t build);

struct InstalledVersion {
  std::string Previous;
  bool Changed = false;  // Never on an installation's first start.
};

// Records the running version, and tells what ran before.
InstalledVersion StampInstalled(const Context& ctx, db::Pool* pool,
                                const version::Info& running = version::Current());

}  // namespace qv::update
