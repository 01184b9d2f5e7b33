#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/apply.h"
#include "backup/format.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"

// A restore is staged first (checked, the current state saved, the payload extracted) and applied once, at
// the next start of the worker or by the administration program, under the restore lock.
namespace qv::backup {

struct StageInfo {
  std::string Archive;
  backup::Manifest Manifest;
  std::vector<std::string> Parts;
  bool Force = false;
  std::string SafetyBackup;
  Time StagedAt{};
  std::string LegacyKey;  // Kept in stage.json, never handed out.

  static void Fields(auto& self, auto&& field) {
    field("archive", self.Archive);
    field("manifest", self.Manifest);
    field("parts", self.Parts);
    field("force", self.Force, json::kOmitEmpty);
    field("safety_backup", self.SafetyBackup, json::kOmitEmpty);
    field("staged_at", self.StagedAt);
    field("legacy_key", self.LegacyKey, json::kOmitEmpty);
  }
};

// One archive of the backup folder or its safety and scheduled folders.
struct Listed {
  std::string Name;  // "safety/..." and "scheduled/..." for those folders.
  int64_t Size = 0;
  Time Modified{};
  bool Safety = false;
  bool Scheduled = false;
  std::optional<backup::Manifest> Manifest;  // Without entries or key parameters.
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("size", self.Size);
    field("modified", self.Modified);
    field("safety", self.Safety, json::kOmitEmpty);
    field("scheduled", self.Scheduled, json::kOmitEmpty);
    field("manifest", self.Manifest, json::kOmitEmpty);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct StageOptions {
  std::string Passphrase;
  std::vector<std::string> Parts;  // Empty: all four.
  bool Force = false;
  std::string LegacyKey;
  bool SkipSafetyBackup = false;
  std::optional<logging::Logger> Logger;
};

// Checks the archive against the passphrase, its digests and this host, saves the current state, and stages
// the archive in place of any restore staged before. A failure leaves what was staged before.
Result<StageInfo> Stage(const Context& ctx, std::string_view archive_path, const StageOptions& options);

// What is staged, without its legacy key; nothing when stage.json is missing or unreadable.
std::optional<StageInfo> Staged();

Status CancelStaged(const Context& ctx = Context::Background());

// Applies what is staged, once: nothing staged gives nothing. A failed restore is a report, not an error.
Result<std::optional<Report>> ApplyStaged(const Context& ctx,
                                          const std::optional<logging::Logger>& logger = {});

std::optional<Report> LastReport();
Status DismissLastReport();

// Newest first. Never fails: an archive that does not open carries its error.
std::vector<Listed> List();

// The path of an archive as List names it.
Result<std::string> Resolve(std::string_view name);

// Parts in canonical spelling, each once, in the order given.
Result<std::vector<std::string>> NormaliseParts(const std::vector<std::string>& parts);

}  // namespace qv::backup
