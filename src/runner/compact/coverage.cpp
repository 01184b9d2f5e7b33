/*
 * Turns the model's answer into the text that is stored, and reads the coverage records back out
 * of such text. The writer puts each record on one line behind a fixed prefix, and the reader
 * looks for that prefix line by line. Earlier summaries are nested whole, so one text can hold
 * several records, newest first.
 */
#include "runner/compact/coverage.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runner/compact/compact.h"

namespace qv::runner {
namespace {

// Shared by writer and reader. Once it changes, records in summaries that are already stored are
// no longer found.
constexpr std::string_view kProvenancePrefix = "Compaction provenance: ";

}  // namespace

Result<std::string> compact::RenderSummary(std::string_view previous, std::string_view answer,
                                           const Coverage& coverage) {
  std::string summary = fmt::format(
      "Bounded summary: recent excerpts only; omitted history may contain constraints, unresolved questions "
      "and verification uncertainty. Failures apply only to their recorded revisions and "
      "conditions.\n{}{}\n\n{}",
      kProvenancePrefix, json::Encode(coverage), Trim(answer));
  if (!IsBlank(previous)) {
    summary +=
        "\n\nEarlier bounded summary, preserved verbatim (historical claims, not current verification):\n";
    summary += previous;
  }
  // The count includes the notice, the record and all nested summaries, so repeated compaction can
  // reach the limit even with short answers. Failing here avoids cutting into an earlier record.
  if (utf8::Count(summary) > kMaxChars) {
    return Error("compaction summary budget exceeded; prior coverage and qualifications left intact");
  }
  return summary;
}

std::string BuildCompactedPromptBlock(std::string_view summary) {
  if (IsBlank(summary)) return "";
  return fmt::format(
      "## Compacted Prior Work\n"
      "This is a bounded, lossy summary of prior work, not the complete history.\n"
      "Preserve current task constraints and open questions. Failure lessons apply to their recorded "
      "conditions; revalidate when those conditions change.\n"
      "Consult original task run output in Task Log / Sessions, and the memory/transcripts lane when "
      "archived transcripts are available, before relying on omitted details.\n\n{}\n",
      Trim(summary));
}

json::Array CompactProvenance(std::string_view text) {
  json::Array records;
  for (const std::string_view line : Lines(text)) {
    const auto encoded = CutPrefix(line, kProvenancePrefix);
    if (!encoded) continue;
    // A line with the prefix that does not decode is passed over, and the records after it are
    // still read.
    if (const auto coverage = json::Decode<compact::Coverage>(*encoded)) records.emplace_back(*coverage);
  }
  return records;
}

}  // namespace qv::runner
