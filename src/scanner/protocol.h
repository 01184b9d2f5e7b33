#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// What the scanner reads on standard input and answers on standard output.

namespace qv::scanner {

struct FileRef {
  uint64_t ID = 0;
  std::string Path;
};

struct Limits {
  uint64_t MaxFileBytes = 32 << 20;  // Of a longer file only this much of the tail is scanned.
  uint64_t MaxLineBytes = 8 << 20;   // A longer line is not searched.
  uint64_t MaxCandidatesPerFile = 2000;
};

struct ScanRequest {
  std::string Needle;
  scanner::Limits Limits;
  uint64_t DeadlineMs = 11800;
  std::vector<FileRef> Files;
};

// Stricter than json::Decode: keys match exactly, none may repeat, and null is no way to ask for a default.
// A record may also be an array of all its values. The error ends in the line and column where reading
// stopped.
Result<ScanRequest> ParseRequest(std::string_view text);

// The offset in the file and the length, without its line end, of a line that holds the needle.
using Candidate = std::array<uint64_t, 2>;

struct FileScan {
  uint64_t ID = 0;
  bool SkippedHead = false;
  std::vector<Candidate> Candidates;
  bool CandidateOverflow = false;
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
  bool DeadlineHit = false;

  static void Fields(auto& self, auto&& field) {
    field("files", self.Files);
    field("deadline_hit", self.DeadlineHit);
  }
};

}  // namespace qv::scanner
