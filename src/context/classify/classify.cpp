/*
 * Matches the text of a failure against tables of patterns and words the result for the next
 * attempt. ClassifyWith does the work for both classifying functions, which differ only in their
 * table; it looks at the end of the text and stops at the first row that matches.
 * BuildRemediationBlock takes the outcome and shows the class with its hint and evidence, or just
 * the raw tail when there is no class.
 */
#include "context/classify/classify.h"

#include <span>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "context/classify/patterns.h"

namespace qv::classify {
namespace {

constexpr size_t kExaminedChars = 12000;
constexpr size_t kEvidenceMarginBytes = 80;
constexpr size_t kEvidenceChars = 300;
constexpr size_t kRawTailChars = 2000;

// A hint of which a group captured nothing stays as written.
std::string FillHint(std::string_view hint, const RegexMatch& match) {
  static const Regex kPlaceholder(R"(\{g(\d+)\})");
  bool complete = true;
  const std::string filled = kPlaceholder.ReplaceAllFunc(hint, [&](const RegexMatch& placeholder) {
    // Placeholders count from 0 and groups from 1, since group 0 is the whole match: {g0} takes
    // group 1. With "a.txt" captured there, "open {g0}" becomes "open a.txt".
    std::string value = match.Str(ParseUint(placeholder[1]).value() + 1);
    if (value.empty()) complete = false;
    return value;
  });
  return complete ? filled : std::string(hint);
}

std::string EvidenceLine(std::string_view window, const RegexMatch& match) {
  const std::string around = TailBytes(window.substr(0, match.Begin()), kEvidenceMarginBytes) + match.Str() +
                             CapBytes(window.substr(match.End()), kEvidenceMarginBytes);
  // Line breaks become bars to keep the evidence on one line: "a\nERROR\nb" with ERROR matched
  // gives "a | ERROR | b".
  return Cap(ReplaceEach(Trim(around), {{"\r\n", " | "}, {"\n", " | "}}), kEvidenceChars);
}

std::optional<ErrorClass> ClassifyWith(std::span<const FailurePattern> table, std::string_view failure) {
  const std::string examined = Tail(failure, kExaminedChars);
  // Order is precedence, so a narrow pattern must stand before a wider one that matches the same
  // text.
  for (const FailurePattern& row : table) {
    // A Tail of 0 means the whole examined text; one above 12000 gains nothing, as the text was
    // cut before.
    const std::string window = row.Tail > 0 ? Tail(examined, row.Tail) : examined;
    if (const auto match = row.Re.Find(window)) {
      return ErrorClass{.Key = std::string(row.Key),
                        .Hint = FillHint(row.Hint, *match),
                        .Evidence = {EvidenceLine(window, *match)},
                        .Severity = std::string(row.Severity)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ErrorClass> Classify(std::string_view failure) {
  return ClassifyWith(FailurePatterns(), failure);
}

std::optional<ErrorClass> ClassifyCLIFailure(std::string_view failure) {
  return ClassifyWith(ContextOverflowPatterns(), failure);
}

std::string BuildRemediationBlock(const std::optional<ErrorClass>& error_class, std::string_view failure) {
  if (!error_class) {
    return fmt::format(
        "## Previous Attempt Failed\n"
        "No structured error class was identified. Raw tail of the failure:\n{}\n\n"
        "Read the failure carefully and fix the root cause. Do not retry blindly.",
        Tail(failure, kRawTailChars));
  }
  std::string block = fmt::format(
      "## Previous Attempt Failed — Classified\n"
      "Error class: `{}`  (severity: {})\n"
      "Targeted hint: {}\n",
      error_class->Key, error_class->Severity, error_class->Hint);
  if (!error_class->Evidence.empty()) block += "\nEvidence:\n";
  for (const std::string& line : error_class->Evidence) block += fmt::format("  > {}\n", line);
  return block +
         "\nApply the targeted hint above. Do not rewrite unrelated files. Do not re-run the same approach "
         "that failed.";
}

}  // namespace qv::classify
