/*
 * Serves long texts of a task run, such as its output or an event's payload, page by page with
 * secrets redacted. Read validates the request, has the database cut out the page with a margin on
 * both sides, redacts, and returns only the page itself. Pointer builds the address of a first
 * page.
 */
#include "context/runmaterial/runmaterial.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/url.h"
#include "base/utf8.h"
#include "vault/redactor.h"

namespace qv::runmaterial {
namespace {

// The fields stand in the order of the columns that ReadExcerpt selects. TotalChars and Version
// describe the whole text, not the excerpt.
struct Excerpt {
  std::string Text;
  int64_t TotalChars = 0;
  std::string Version;
};

bool IsEventField(std::string_view field) {
  return IsOneOf(field, {"quality_check", "context_selection", "verification_skipped"});
}

// The database does the cutting, so that no whole output is loaded for a page.
Result<Excerpt> ReadExcerpt(const Context& ctx, db::Execer& db, const Request& request, int64_t start,
                            int64_t length) {
  // Each value is bound together with its own placeholder, so the order in which the Add calls
  // within one format call are evaluated does not matter.
  db::Params params;
  std::string from = "task_runs r JOIN tasks t ON t.id = r.task_id";
  std::string_view source =
      request.Field == "output" ? "COALESCE(r.claude_output, '')" : "COALESCE(r.error_log, '')";
  if (IsEventField(request.Field)) {
    source = "e.payload::text";
    from += fmt::format(
        " JOIN task_events e ON e.task_id = t.id AND e.run_id = r.id AND e.id = {}::bigint AND e.event_type "
        "= {}",
        params.Add(request.EventID), params.Add(request.Field));
  }
  // SQL's substr counts from 1, hence start + 1. Asking for both task key and run id keeps a run
  // from being read under another task.
  const std::string sql = fmt::format(
      "SELECT substr({0}, {2}::int, {3}::int), length({0}), 'md5:' || md5({0}) "
      "FROM {1} WHERE t.task_key = {4} AND r.id = {5}::bigint",
      source, from, params.Add(start + 1), params.Add(length), params.Add(request.TaskKey),
      params.Add(request.RunID));
  return db.QueryOne<Excerpt>(ctx, sql, params);
}

}  // namespace

std::string Pointer(std::string_view task_key, int64_t run_id, std::string_view field, int64_t event_id) {
  return fmt::format("/internal/tasks/{}/runs/{}/material?field={}&event_id={}&offset=0&limit={}",
                     url::PathEscape(task_key), run_id, url::QueryEscape(field), event_id, kMaxLimit);
}

// Bounds are checked before the field, so a request wrong in both gets kErrInvalidBounds. EventID
// may be 0, for fields that need no event.
Status Validate(const Request& request) {
  if (request.Offset < 0 || request.Offset > kMaxOffset || request.Limit < 1 || request.Limit > kMaxLimit ||
      request.RunID < 1 || request.EventID < 0) {
    return kErrInvalidBounds;
  }
  if (!IsOneOf(request.Field, {"output", "error"}) && !IsEventField(request.Field)) return kErrInvalidField;
  return {};
}

Result<Page> Read(const Context& ctx, db::Execer& db, const Request& request) {
  TRY(Validate(request));

  // With this much on either side, a secret that crosses an edge of the page is seen whole.
  const auto margin = static_cast<int64_t>(vault::LongestValue());
  // With a margin of 50, offset 200 and limit 100, this reads 200 characters from 150 on; at
  // offset 20 only 20 precede the page.
  const int64_t before = std::min(margin, request.Offset);
  Excerpt excerpt =
      TRY(ReadExcerpt(ctx, db, request, request.Offset - before, before + request.Limit + margin));

  // The database counts characters but the redactor takes byte positions, and "é" is two bytes.
  const size_t begin = utf8::Offset(excerpt.Text, static_cast<size_t>(before));
  const size_t end = utf8::Offset(excerpt.Text, static_cast<size_t>(before + request.Limit));
  // Offsets count characters of the unredacted text, so a reader must continue from NextOffset and
  // not from the length of Text. With 250 characters in total, offset 200 and limit 100 give 250,
  // and Truncated is false.
  const int64_t next_offset = std::min(excerpt.TotalChars, request.Offset + request.Limit);
  return Page{.RunID = request.RunID,
              .EventID = request.EventID,
              .Field = request.Field,
              .Version = std::move(excerpt.Version),
              .Text = vault::RedactRange(excerpt.Text, begin, end).Text,
              .Offset = request.Offset,
              .NextOffset = next_offset,
              .TotalChars = excerpt.TotalChars,
              .Truncated = next_offset < excerpt.TotalChars};
}

}  // namespace qv::runmaterial
