#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// What a repository's memory learns from use: one lesson per distinct failure, counted as it recurs, and the
// feedback that agents and the operator give on recalled memories.
namespace qv::memory {

// A failed run as the runner reports it.
struct FailureLesson {
  std::string TaskKey;
  std::string Title;
  std::string ErrorClass;
  std::string Hint;
  int64_t Attempts = 0;
  std::string ErrorText;
  std::optional<std::string> Topic;
  bool Cancelled = false;  // After a classified error.
};

// 32 hexadecimal digits over the class and the telling line of the text, with its paths, numbers, case and
// spacing taken out, so that the same failure on another run has the same signature.
std::string FailureSignature(std::string_view error_class, std::string_view error_text);

// The lesson's text, its error text not redacted here.
std::string FailureLessonContent(const FailureLesson& lesson);

struct RememberedFailure {
  int64_t ID = 0;  // 0 when lessons are switched off.
  bool Deduped = false;
};

struct FeedbackResult {
  int64_t ID = 0;
  int64_t HelpfulCount = 0;
  int64_t NotHelpfulCount = 0;
  std::optional<std::string> Flag;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("helpful_count", self.HelpfulCount);
    field("not_helpful_count", self.NotHelpfulCount);
    field("flag", self.Flag);
  }
};

// The feedback that names no row of the repository, or, with `fact_only`, no fact.
inline constexpr ErrorKind kErrMemoryNotFound{"memory not found in this repository"};

// Counts a helpful or not-helpful signal, or flags the row "stale" or "wrong" with the reason (redacted and
// cut to 500 characters; a blank one clears it).
Result<FeedbackResult> RecordFeedback(const Context& ctx, db::Execer& db, int64_t repo_id, int64_t id,
                                      bool fact_only, std::string_view signal, std::string_view reason);

}  // namespace qv::memory
