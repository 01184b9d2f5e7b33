#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::skills {

// A report's status; the middle two are also the severities of findings.
inline constexpr std::string_view kScanOK = "ok";
inline constexpr std::string_view kScanWarn = "warn";
inline constexpr std::string_view kScanBlocked = "blocked";
inline constexpr std::string_view kScanUnknown = "unknown";  // For a skill that has no files to scan.

struct ScanFinding {
  std::string Rule;
  std::string Severity;
  std::string File;  // Relative to the skill's folder, with "/".
  int64_t Line = 0;  // From 1; 0 when the finding has none.
  std::string Message;

  bool operator==(const ScanFinding&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("rule", self.Rule);
    field("severity", self.Severity);
    field("file", self.File, json::kOmitEmpty);
    field("line", self.Line, json::kOmitEmpty);
    field("message", self.Message);
  }
};

struct ScanReport {
  std::string Status;  // Empty when nothing was scanned.
  std::vector<ScanFinding> Findings;
  int64_t Files = 0;
  int64_t Bytes = 0;

  bool Blocked() const { return Status == kScanBlocked; }
  bool Warned() const { return Status == kScanWarn; }

  // Raises the status to the finding's severity. It never goes down.
  void Add(ScanFinding finding);

  // The distinct rules that fired, sorted.
  std::vector<std::string> Rules() const;

  // One line with the status and the first eight findings.
  std::string Summary() const;

  bool operator==(const ScanReport&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("findings", self.Findings);
    field("files", self.Files);
    field("bytes", self.Bytes);
  }
};

// The report that a refusal carries; an empty one for any other failure.
ScanReport ScanReportOf(const Error& error);

}  // namespace qv::skills
