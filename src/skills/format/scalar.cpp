/*
 * Turns the text of YAML scalars into values, and values back into scalars. ParseScalar picks a
 * quoted or a plain reader by the first character; ContinuedScalar first gathers the further
 * lines, then hands over to BlockScalar or ParseScalar. YAMLScalar and YAMLName go the other way.
 * The two directions depend on each other: a changed escape or comment rule in a reader needs a
 * matching change in NeedsQuotes or QuoteYAML.
 */
#include "skills/format/scalar.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::skills {
namespace {

constexpr std::string_view kBlanks = " \t";

std::optional<char32_t> LeadingHex(std::string_view text, size_t digits) {
  if (text.size() < digits) return std::nullopt;
  const std::optional<uint64_t> value = ParseUint(text.substr(0, digits), 16);
  if (!value) return std::nullopt;
  return static_cast<char32_t>(*value);
}

struct Escape {
  std::string Text;
  size_t Size = 1;  // The bytes it takes after the backslash.
};

Escape ReadNumericEscape(std::string_view text, size_t digits) {
  // Stands for an escape that cannot be decoded: the backslash and letter stay, and since Size is
  // 1 the digits after them are read as ordinary text.
  const Escape verbatim{{'\\', text[0]}};
  const std::optional<char32_t> rune = LeadingHex(text.substr(1), digits);
  if (!rune || *rune > 0x10FFFF || utf8::IsLowSurrogate(*rune)) return verbatim;
  if (!utf8::IsHighSurrogate(*rune)) return {utf8::Encode(*rune), 1 + digits};

  const std::optional<std::string_view> second = CutPrefix(text.substr(1 + digits), "\\u");
  const std::optional<char32_t> low = text[0] == 'u' && second ? LeadingHex(*second, 4) : std::nullopt;
  if (!low || !utf8::IsLowSurrogate(*low)) return verbatim;
  // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The 11 bytes are the letter,
  // four digits, the second backslash with its u, and four more digits.
  return {utf8::Encode(0x10000 + ((*rune - 0xD800) << 10) + (*low - 0xDC00)), 11};
}

// `text` follows a backslash and is not empty.
Escape ReadEscape(std::string_view text) {
  switch (text[0]) {
    case '0':
      return {std::string(1, '\0')};
    case 'n':
      return {"\n"};
    case 'r':
      return {"\r"};
    case 't':
      return {"\t"};
    case 'x':
      return ReadNumericEscape(text, 2);
    case 'u':
      return ReadNumericEscape(text, 4);
    case 'U':
      return ReadNumericEscape(text, 8);
    default:
      return {std::string(1, text[0])};
  }
}

std::string ReadDoubleQuoted(std::string_view text) {
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return value;
    if (text[i] == '\\' && i + 1 < text.size()) {
      const Escape escape = ReadEscape(text.substr(i + 1));
      value += escape.Text;
      // Lands on the last byte of the escape; the loop's own step then moves past it.
      i += escape.Size;
    } else {
      value += text[i];
    }
  }
  return std::string(text);
}

std::string ReadSingleQuoted(std::string_view text) {
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    // The index moves on whether or not the scalar ends here. If a second quote follows, it is
    // added once and the loop goes on: 'it''s' gives it's.
    if (text[i] == '\'' && !text.substr(++i).starts_with('\'')) return value;
    value += text[i];
  }
  return std::string(text);
}

std::string ReadPlain(std::string_view text) {
  // find gives npos, the largest size_t, when nothing matches, so min takes the earlier comment or
  // keeps the whole text. A # with no blank before it is content, as in a#b.
  const size_t comment = std::min(text.find(" #"), text.find("\t#"));
  return std::string(Trim(text.substr(0, comment)));
}

// Takes away the indent that the non-blank lines share. If one of them has none, each line loses
// all of its own instead. The views point into `lines`, which must outlive them.
std::vector<std::string_view> Dedent(std::span<const std::string> lines) {
  size_t indent = std::string_view::npos;
  for (const std::string& line : lines) {
    if (!IsBlank(line)) indent = std::min(indent, IndentOf(line));
  }
  return Transform(lines, [indent](std::string_view line) {
    return line.substr(indent == 0 ? IndentOf(line) : std::min(indent, IndentOf(line)));
  });
}

// Joins neighbouring lines with a blank and turns each blank line into a line feed: a, b, an empty
// line and c give "a b\nc".
std::string Fold(const std::vector<std::string_view>& lines) {
  std::string folded;
  bool in_paragraph = false;
  for (const std::string_view line : lines) {
    const bool blank = IsBlank(line);
    if (blank) {
      folded += '\n';
    } else {
      folded.append(in_paragraph ? " " : "").append(TrimRight(line, kBlanks));
    }
    in_paragraph = !blank;
  }
  return std::string(Trim(folded));
}

bool NeedsQuotes(std::string_view text) {
  constexpr std::string_view kIndicators = "\"'[]{}>|*&!%@#`,?-:";
  return text.empty() || kIndicators.contains(text.front()) || text.ends_with(':') ||
         ContainsAnyOf(text, {": ", " #"}) || Trim(text) != text ||
         IsOneOf(ToLower(text), {"n", "y", "~", "no", "on", "off", "yes", "null", "true", "false"}) ||
         std::ranges::any_of(text, ascii::IsControl);
}

bool LooksLikeNumber(std::string_view text) {
  static const Regex kNumber(fmt::format(
      R"((?i)^(nan|[+-]?(inf|infinity|({0}(\.({0})?)?|\.{0})(e[+-]?{0})?|0b(_?[01])+|0o(_?[0-7])+|)"
      R"(0x(_?{1}(\.({1})?)?|\.{1})(p[+-]?{0})?))$)",
      "[0-9](_?[0-9])*", "[0-9a-f](_?[0-9a-f])*"));
  return kNumber.Matches(text);
}

}  // namespace

std::string ParseScalar(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('"')) return ReadDoubleQuoted(text);
  if (text.starts_with('\'')) return ReadSingleQuoted(text);
  return ReadPlain(text);
}

std::string BlockScalar(std::string_view indicator, std::span<const std::string> lines) {
  const std::vector<std::string_view> dedented = Dedent(lines);
  return indicator.starts_with('>') ? Fold(dedented) : TrimRight(Join(dedented, "\n"), "\n ");
}

std::string ContinuedScalar(std::string_view raw, std::span<const std::string> continuation) {
  raw = Trim(raw);
  if (IsOneOf(raw, {"|", "|-", "|+", ">", ">-", ">+"})) return BlockScalar(raw, continuation);
  std::string joined(raw);
  for (const std::string& line : continuation) {
    if (!IsBlank(line)) joined.append(" ").append(Trim(line));
  }
  return ParseScalar(joined);
}

std::string QuoteYAML(std::string_view text) {
  std::string quoted = "\"";
  for (const char32_t rune : utf8::Runes(text)) {
    if (rune == '\t') {
      quoted += "\\t";
    } else if (rune == '\n') {
      quoted += "\\n";
    } else if (rune == '\r') {
      quoted += "\\r";
    } else if (rune < 0x20 || rune == 0x7F) {
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
    } else {
      if (rune == '"' || rune == '\\') quoted += '\\';
      utf8::Append(quoted, rune);
    }
  }
  return quoted + '"';
}

std::string YAMLScalar(std::string_view text) {
  return NeedsQuotes(text) ? QuoteYAML(text) : std::string(text);
}

std::string YAMLName(std::string_view text) {
  // The number test is needed because YAMLScalar would leave 1.5 bare, which a typed YAML reader
  // takes for a number.
  return LooksLikeNumber(text) ? QuoteYAML(text) : YAMLScalar(text);
}

// A blank line counts in full, so the result is a valid start for substr.
size_t IndentOf(std::string_view line) { return std::min(line.find_first_not_of(kBlanks), line.size()); }

bool Truthy(std::string_view text) {
  return IsOneOf(ToLower(Trim(Trim(text), "\"'")), {"1", "y", "on", "yes", "true"});
}

}  // namespace qv::skills
