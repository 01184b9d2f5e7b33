#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/format.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/logging/logger.h"

// Applying an extracted payload to this host, part by part. The backup's data always goes into this host's
// own database and folders; this host keeps its connection and machine settings.
namespace qv::backup {

struct Step {
  std::string Name;
  std::string Status;  // "ok", "warning", "skipped" or "failed".
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("status", self.Status);
    field("detail", self.Detail, json::kOmitEmpty);
  }
};

struct Report {
  std::string Status;  // "ok", "partial" or "failed".
  std::string Archive;
  std::vector<std::string> Parts;
  std::string SafetyBackup;
  Time StartedAt{};
  Time FinishedAt{};
  std::vector<Step> Steps;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("archive", self.Archive);
    field("parts", self.Parts);
    field("safety_backup", self.SafetyBackup, json::kOmitEmpty);
    field("started_at", self.StartedAt);
    field("finished_at", self.FinishedAt);
    field("steps", self.Steps);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct ApplyRequest {
  backup::Manifest Manifest;
  std::vector<std::string> Parts;  // Empty: all four.
  bool Force = false;
  std::string LegacyKey;  // Opens an older archive's secrets.
  std::string Archive;
  std::string SafetyBackup;
};

// Never fails as such: every failure is a step of the report.
Report ApplyExtracted(const Context& ctx, std::string_view payload, const logging::Logger& log,
                      const ApplyRequest& request);

}  // namespace qv::backup
