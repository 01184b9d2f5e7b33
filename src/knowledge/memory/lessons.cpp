/*
 * Turns task failures into "gotcha" memories and applies feedback signals to stored memories. A
 * failure is redacted, reduced to a signature and looked up among the live rows of the repository;
 * it then either becomes a new row through InsertMemory or updates the row found. The runner's
 * entry point wraps this, logs errors and emits an event. Feedback is separate and needs only one
 * UPDATE.
 */
#include "knowledge/memory/lessons.h"

#include <string>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "knowledge/memory/kb.h"
#include "platform/events/events.h"
#include "platform/settings/store.h"

namespace qv::memory {
namespace {

constexpr size_t kLastErrorChars = 500;
constexpr size_t kReasonChars = 500;

// The first line with a telling word wins, else the first that is not empty, else an empty view.
// For "exit status 1" followed by "Error: no such file" it gives the second. Lines must come
// trimmed, since a line of blanks would not count as empty. The result points into the caller's
// text.
std::string_view TellingLine(const std::vector<std::string_view>& lines) {
  static const Regex kTelling("(?i)error|fail|panic|exception|fatal|denied|refused|timeout|not found");
  for (std::string_view line : lines) {
    if (!line.empty() && kTelling.Find(line)) return line;
  }
  for (std::string_view line : lines) {
    if (!line.empty()) return line;
  }
  return {};
}

// Signature, content, metadata and event all name a missing class through this, so they agree on
// it.
std::string ClassOrUnclassified(std::string_view error_class) {
  return error_class.empty() ? "unclassified" : std::string(error_class);
}

// The time of a lesson's last sighting, in the worker's zone.
std::string LocalStamp(Time now) { return FormatRFC3339(now, LocalOffset(now)); }

}  // namespace

// Drops what varies between runs of the same failure. "Error: open /tmp/a1/x.log failed after 30
// s" becomes "error: open failed after s", which is hashed together with the class. Changing any
// step here changes the signatures, and rows stored under the old ones would no longer be found.
std::string FailureSignature(std::string_view error_class, std::string_view error_text) {
  static const Regex kPath(R"(\S*[/\\]\S*)");
  // Needs at least one digit, so "7f3a" goes as a whole while a word such as "dead" stays.
  static const Regex kNumber("(?:0x)?[0-9a-fA-F]*[0-9][0-9a-fA-F]*");
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(error_text, "\n")) lines.push_back(Trim(line));
  std::string line = ToLower(TellingLine(lines));
  line = kPath.ReplaceAllLiteral(line, "");
  line = kNumber.ReplaceAllLiteral(line, "");
  // Has to follow both removals, which leave gaps of varying width behind.
  line = Join(Fields(line), " ");
  // The line break keeps class and line apart, so "a" with "bc" and "ab" with "c" hash
  // differently.
  const std::string digest = crypto::Sha256(std::string(error_class) + "\n" + line);
  return HexEncode(std::string_view(digest).substr(0, 16));
}

// Blank hints and blank error texts leave out their lines. The attempts are part of the text, so a
// repeat with another count produces different content and takes the rewriting path in
// RememberFailure.
std::string FailureLessonContent(const FailureLesson& lesson) {
  std::vector<std::string> lines;
  lines.push_back("Task " +
                  std::string(lesson.Cancelled ? "was cancelled after a classified error" : "failed") + ": " +
                  lesson.Title);
  lines.push_back("Error class: " + ClassOrUnclassified(lesson.ErrorClass));
  if (const std::string_view hint = Trim(lesson.Hint); !hint.empty())
    lines.push_back("Hint: " + std::string(hint));
  lines.push_back("Attempts: " + std::to_string(lesson.Attempts));
  // Keeps the end of the error text, not its start.
  if (const std::string last = Trim(Tail(lesson.ErrorText, kLastErrorChars)); !last.empty()) {
    lines.push_back("Last error:\n" + last);
  }
  return Join(lines, "\n");
}

Result<RememberedFailure> RepoKB::RememberFailure(const Context& ctx, int64_t task_id,
                                                  const FailureLesson& lesson) const {
  if (Pool == nullptr) return Error("memory: no database");
  if (!settings::GetBool(ctx, Pool, "memory_failure_lessons", true)) return RememberedFailure{};
  const std::string error_class = ClassOrUnclassified(lesson.ErrorClass);
  // Redaction comes before the signature and before the text is cut to its tail, because a secret
  // cut in half might no longer be recognised.
  const CleanText error_text = RedactForMemory(lesson.ErrorText);
  const std::string signature = FailureSignature(error_class, error_text.Text);
  FailureLesson redacted = lesson;
  redacted.ErrorText = error_text.Text;
  // The second pass covers the title and the hint, which the first has not seen.
  const CleanText content = RedactForMemory(FailureLessonContent(redacted));
  const int64_t hits = error_text.Hits + content.Hits;
  const std::string now = LocalStamp(ctx.Now());

  // Archived, invalidated and superseded rows do not match, so a failure that returns after its
  // lesson was retired gets a new lesson. If several live rows share the signature, the lowest id
  // takes the count.
  const auto found = TRY((Pool->QueryOptional<std::tuple<int64_t, std::string, json::Object>>(
      ctx,
      "SELECT id, content, metadata FROM repo_memories WHERE repo_id = $1 AND memory_type = 'gotcha' "
      "AND metadata->>'signature' = $2 AND archived_at IS NULL AND invalidated_at IS NULL "
      "AND superseded_by IS NULL ORDER BY id LIMIT 1",
      RepoID, signature)));
  if (!found) {
    // The lookup above depends on the "signature" key, and the repeat path below on "occurrences".
    const json::Object metadata = json::Object::Ordered({{"source", "task_failure"},
                                                         {"task_id", task_id},
                                                         {"task_key", lesson.TaskKey},
                                                         {"error_class", error_class},
                                                         {"attempts", lesson.Attempts},
                                                         {"signature", signature},
                                                         {"occurrences", 1},
                                                         {"last_seen", now},
                                                         {"cancelled", lesson.Cancelled}});
    // Content.Hits carries the sum of both passes, so that the total InsertMemory returns includes
    // the hits in the error text.
    MemoryInsert row{.TaskID = task_id,
                     .Kind = "gotcha",
                     .Content = {.Text = content.Text, .Hits = hits},
                     .Metadata = RedactMetadata(metadata)};
    if (lesson.Topic) row.Topic = RedactTopic(*lesson.Topic);
    const Inserted inserted = TRY(InsertMemory(ctx, row));
    NoteRedacted(ctx, task_id, "failure_lesson", inserted.Hits);
    return RememberedFailure{.ID = inserted.ID};
  }

  const auto& [id, stored_content, stored_metadata] = *found;
  // A missing or non-numeric count is taken as 1, so this repeat stores 2; a stored 3 becomes 4.
  int64_t occurrences = 1;
  if (const json::Value* stored = stored_metadata.Find("occurrences");
      stored != nullptr && stored->IsNumber()) {
    occurrences = stored->Int();
  }
  // The jsonb || replaces just these keys: the task and attempts move to the latest failure, while
  // the signature and the other keys stay. The task key is redacted here because this path does
  // not use RedactMetadata.
  const json::Object update{{"occurrences", occurrences + 1},
                            {"last_seen", now},
                            {"task_id", task_id},
                            {"task_key", RedactForMemory(lesson.TaskKey).Text},
                            {"attempts", lesson.Attempts}};
  // With the text unchanged the stored embedding still fits, so only the metadata is written.
  if (content.Text == stored_content) {
    TRY(Pool->Exec(ctx, "UPDATE repo_memories SET metadata = metadata || $2::jsonb WHERE id = $1", id,
                   update));
    return RememberedFailure{.ID = id, .Deduped = true};
  }
  // Without an embedder the vector stays empty and is written as NULL, which clears an embedding
  // that described the old text.
  embed::Vector vector;
  if (Embed) vector = Embed->Embed(ctx, content.Text);
  TRY(Pool->Exec(ctx,
                 "UPDATE repo_memories SET metadata = metadata || $2::jsonb, content = $3, "
                 "embedding = $4::vector WHERE id = $1",
                 id, update, content.Text, VecLiteral(vector)));
  NoteRedacted(ctx, task_id, "failure_lesson", hits);
  return RememberedFailure{.ID = id, .Deduped = true};
}

void RepoKB::RecordFailureLesson(const Context& ctx, int64_t task_id, const FailureLesson& lesson) const {
  const Result<RememberedFailure> remembered = RememberFailure(ctx, task_id, lesson);
  if (!remembered) {
    Log.Error("failure lesson not recorded", {{"repo", RepoID}, {"err", remembered.error()}});
    return;
  }
  // An id of 0 means that no lesson was stored or counted, so there is no event to emit.
  if (remembered->ID == 0) return;
  events::EmitOn(ctx, Pool, Log, task_id, 0, "failure_lesson_recorded",
                 {{"id", remembered->ID},
                  {"deduped", remembered->Deduped},
                  {"error_class", ClassOrUnclassified(lesson.ErrorClass)},
                  {"cancelled", lesson.Cancelled}});
}

// Counting and reading back happen in one statement, so concurrent signals do not overwrite each
// other's counts. "helpful" on a row with counts 2 and 1 and the flag "stale" returns 3, 1 and
// "stale": counting leaves the flag alone. An unknown signal changes nothing but still returns the
// row.
Result<FeedbackResult> RecordFeedback(const Context& ctx, db::Execer& db, int64_t repo_id, int64_t id,
                                      bool fact_only, std::string_view signal, std::string_view reason) {
  // Stays absent for a blank reason, and a "stale" or "wrong" signal then sets flag_reason to
  // NULL, replacing an earlier reason.
  std::optional<std::string> kept_reason;
  if (const std::string_view trimmed = Trim(reason); !trimmed.empty()) {
    kept_reason = Cap(RedactForMemory(trimmed).Text, kReasonChars);
  }
  const auto row = TRY((db.QueryOptional<std::tuple<int64_t, int64_t, std::optional<std::string>>>(
      ctx,
      "UPDATE repo_memories SET "
      "helpful_count = helpful_count + CASE WHEN $3 = 'helpful' THEN 1 ELSE 0 END, "
      "not_helpful_count = not_helpful_count + CASE WHEN $3 = 'not_helpful' THEN 1 ELSE 0 END, "
      "flag = CASE WHEN $3 IN ('stale','wrong') THEN $3 ELSE flag END, "
      "flag_reason = CASE WHEN $3 IN ('stale','wrong') THEN $4 ELSE flag_reason END, "
      "flagged_at = CASE WHEN $3 IN ('stale','wrong') THEN NOW() ELSE flagged_at END "
      "WHERE id = $1 AND repo_id = $2 AND (NOT $5 OR memory_type = 'fact') "
      "RETURNING helpful_count, not_helpful_count, flag",
      id, repo_id, std::string(signal), kept_reason, fact_only)));
  // An unknown id, a row of another repository and, under fact_only, a memory of another kind all
  // end in this same error.
  if (!row) return Error(kErrMemoryNotFound);
  const auto& [helpful, not_helpful, flag] = *row;
  return FeedbackResult{.ID = id, .HelpfulCount = helpful, .NotHelpfulCount = not_helpful, .Flag = flag};
}

}  // namespace qv::memory
