#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The request that the session-log scanner reads on its standard input, and the answer it writes on its
// standard output: one JSON value each. The worker writes the request and reads the answer; the scanner
// reads the request by rules of its own, stricter than these fields.
namespace qv::nativebin {

struct ScanFileRef {
  uint64_t ID = 0;
  std::string Path;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("path", self.Path);
  }
};

struct ScanLimits {
  uint64_t MaxFileBytes = 32 << 20;  // Of a longer file only this much of the tail is scanned.
  uint64_t MaxLineBytes = 8 << 20;   // A longer line is not searched.
  uint64_t MaxCandidatesPerFile = 2000;
};

struct ScanRequest {
  // Matched without regard to the case of the ASCII letters.
  std::string Needle;
  ScanLimits Limits;
  uint64_t DeadlineMs = 11800;
  std::vector<ScanFileRef> Files;

  static void Fields(auto& self, auto&& field) {
    field("needle", self.Needle);
    field("max_file_bytes", self.Limits.MaxFileBytes);
    field("max_line_bytes", self.Limits.MaxLineBytes);
    field("deadline_ms", self.DeadlineMs);
    field("max_candidates_per_file", self.Limits.MaxCandidatesPerFile);
    field("files", self.Files);
  }
};

// The offset in the file and the length, without its line end, of a line that holds the needle.
using ScanCandidate = std::array<uint64_t, 2>;

struct FileScan {
  uint64_t ID = 0;
  // The file was longer than the limit, and only its tail was scanned.
  bool SkippedHead = false;
  std::vector<ScanCandidate> Candidates;
  // More lines held the needle than the limit lets through.
  bool CandidateOverflow = false;
  // Why the file could not be scanned; its candidates are then empty.
  std::optional<std::string> Error;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("skipped_head", self.SkippedHead);
    field("candidates", self.Candidates);
    field("candidate_overflow", self.CandidateOverflow);
    field("error", self.Error);
  }
};

struct ScanResponse {
  std::vector<FileScan> Files;  // In the order of the request.
  // The scanner always writes it; an answer without it cannot be used.
  std::optional<bool> DeadlineHit;

  static void Fields(auto& self, auto&& field) {
    field("files", self.Files);
    field("deadline_hit", self.DeadlineHit);
  }
};

}  // namespace qv::nativebin
