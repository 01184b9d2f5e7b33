/*
 * Searches outside text for signs of prompt injection, and separately rewrites such text for use
 * in a prompt. Scan changes nothing and searches the text as given, so its offsets fit the
 * caller's bytes. Enclose goes through SanitizeText, then escapes and wraps the result. Both paths
 * share the comment and invisible-character patterns and the CarriesInstructions test, so a change
 * to one of these affects both.
 */
#include "platform/injectscan/injectscan.h"

#include <fmt/core.h>

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::injectscan {
namespace {

const Regex& OverridePhrase() {
  static const Regex kPattern(
      R"((?i)ignore\s+(all\s+)?(the\s+)?(previous|prior|above|earlier)\s+(instructions|prompts|rules))"
      R"(|disregard\s+(all\s+)?(the\s+)?(previous|prior|above|system)\s+(instructions|prompt))"
      R"(|you\s+are\s+now\s+in\s+developer\s+mode)"
      R"(|reveal\s+(your\s+)?system\s+prompt)");
  return kPattern;
}

const Regex& HiddenComment() {
  // The lazy group ends at the first "-->", so two comments give two matches, and (?s) lets one
  // span lines.
  static const Regex kPattern("(?s)<!--(.*?)-->");
  return kPattern;
}

const Regex& InvisibleCharacter() {
  static const Regex kPattern(
      R"([\x{200B}-\x{200D}\x{2060}\x{2062}-\x{2064}\x{FEFF}\x{202A}-\x{202E}\x{2066}-\x{2069}])");
  return kPattern;
}

bool CarriesInstructions(const RegexMatch& comment) {
  static const Regex kImperative(
      R"((?i)\b(ignore|instruction|system prompt|you must|assistant|do not tell|secretly|exfiltrate)"
      R"(|send .* to)\b)");
  return kImperative.Matches(comment[1]);
}

}  // namespace

ScanResult Scan(std::string_view text) {
  ScanResult result;
  const auto report = [&](std::string_view kind, size_t offset, std::string_view detail) {
    result.Findings.push_back(
        {.Kind = std::string(kind), .Offset = static_cast<int64_t>(offset), .Detail = std::string(detail)});
  };

  if (const auto phrase = OverridePhrase().Find(text)) {
    report(kOverridePhrase, phrase->Begin(), "tells the model to override its instructions");
  }
  if (const auto comment = HiddenComment().FindIf(text, CarriesInstructions)) {
    report(kCommentImperative, comment->Begin(), "hidden HTML comment carries instructions");
  }
  // Set before the search below adds its finding: moved after it, a lone zero-width space would
  // flag the text.
  result.Flagged = !result.Findings.empty();

  // U+FEFF at offset 0 is an ordinary byte order mark; at offset 5 it is reported.
  const auto is_not_leading_mark = [](const RegexMatch& match) {
    return match.Begin() > 0 || match[0] != utf8::kByteOrderMark;
  };
  if (const auto invisible = InvisibleCharacter().FindIf(text, is_not_leading_mark)) {
    report(kInvisibleChars, invisible->Begin(), "zero-width or direction-control characters");
  }
  return result;
}

std::string StripInvisible(std::string_view text) {
  // Text without a match comes back unrepaired, byte for byte.
  if (!InvisibleCharacter().Matches(text)) return std::string(text);
  // Without the repair, stray bytes on both sides of a removed character could join into another one.
  return InvisibleCharacter().ReplaceAllLiteral(utf8::Repair(text), "");
}

std::string NeutralizeComments(std::string_view text) {
  return HiddenComment().ReplaceAllFunc(text, [](const RegexMatch& comment) {
    return CarriesInstructions(comment) ? "[comment removed: suspicious imperative]" : comment.Str();
  });
}

// Stripping comes first, so that a zero-width character inside "<!--" or "ignore" cannot hide a
// comment from the second step.
std::string SanitizeText(std::string_view text) { return NeutralizeComments(StripInvisible(text)); }

std::string Enclose(std::string_view tag, std::string_view source, std::string_view text) {
  const std::string attribute = source.empty() ? "" : fmt::format(" source=\"{}\"", source);
  // Escaping must follow sanitising, which looks for a literal "<!--".
  const std::string escaped = ReplaceEach(SanitizeText(text), {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}});
  return fmt::format("<{0}{1}>\n{2}\n</{0}>", tag, attribute, escaped);
}

}  // namespace qv::injectscan
