#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// The large texts that a run leaves behind, read back in bounded pages. Offsets, lengths and versions are
// those of the stored text, in characters, whatever redaction does to a page.
namespace qv::runmaterial {

inline constexpr int64_t kMaxLimit = 8000;
inline constexpr int64_t kMaxOffset = 1'000'000'000;

inline constexpr ErrorKind kErrInvalidBounds{"invalid material bounds"};
inline constexpr ErrorKind kErrInvalidField{"invalid material field"};

struct Request {
  std::string TaskKey;
  int64_t RunID = 0;
  // "output" or "error" of the run, or the type of its event EventID: "quality_check", "context_selection"
  // or "verification_skipped".
  std::string Field = "output";
  int64_t EventID = 0;
  int64_t Offset = 0;
  int64_t Limit = kMaxLimit;
};

struct Page {
  int64_t RunID = 0;
  int64_t EventID = 0;
  std::string Field;
  std::string Version;  // "md5:" and the digest of the whole source.
  std::string Text;
  int64_t Offset = 0;
  int64_t NextOffset = 0;
  int64_t TotalChars = 0;
  bool Truncated = false;

  static void Fields(auto& self, auto&& field) {
    field("run_id", self.RunID);
    field("event_id", self.EventID, json::kOmitEmpty);
    field("field", self.Field);
    field("source_version", self.Version);
    field("text", self.Text);
    field("offset", self.Offset);
    field("next_offset", self.NextOffset);
    field("total_chars", self.TotalChars);
    field("truncated", self.Truncated);
  }
};

// The path of the worker's route that serves the first page.
std::string Pointer(std::string_view task_key, int64_t run_id, std::string_view field, int64_t event_id);

// kErrInvalidBounds or kErrInvalidField for a request that Read would refuse.
Status Validate(const Request& request);

// Hides every secret of which any part lies on the page. db::kErrNoRows when the task has no such material.
Result<Page> Read(const Context& ctx, db::Execer& db, const Request& request);

}  // namespace qv::runmaterial
