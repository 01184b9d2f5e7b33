// The part of base/text.h that writes and reads literals: quoted texts, numbers and flags.
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv {
namespace {

// The characters that have an escape of one letter, and those letters.
constexpr std::string_view kEscapedChars = "\a\b\f\n\r\t\v\\";
// Matched by index with the string above, so both must keep one length and order: the newline is
// at index 3 there and 'n' at index 3 here.
constexpr std::string_view kEscapeLetters = "abfnrtv\\";

void AppendQuotedRune(std::string& quoted, char32_t rune) {
  // The range test must come before the cast to char, which would cut a larger rune down to one
  // byte: U+010A would pass for 0x0A, a newline.
  const size_t letter = rune < 0x80 ? kEscapedChars.find(static_cast<char>(rune)) : std::string_view::npos;
  const auto code = static_cast<uint32_t>(rune);
  if (letter != std::string_view::npos) {
    quoted += {'\\', kEscapeLetters[letter]};
  } else if (rune == '"') {
    quoted += "\\\"";
  } else if (utf8::IsPrint(rune)) {
    utf8::Append(quoted, rune);
  } else if (rune < 0x80) {
    quoted += fmt::format("\\x{:02x}", code);
  } else if (rune < 0x10000) {
    quoted += fmt::format("\\u{:04x}", code);
  } else {
    quoted += fmt::format("\\U{:08x}", code);
  }
}

struct Escape {
  std::string Value;
  size_t Size = 0;
};

// Reads the escape whose backslash stands just before `text`.
std::optional<Escape> ReadEscape(std::string_view text, char quote) {
  if (text.empty()) return std::nullopt;
  const char kind = text.front();
  if (kind == quote) return Escape{{quote}, 1};
  if (const size_t letter = kEscapeLetters.find(kind); letter != std::string_view::npos) {
    return Escape{{kEscapedChars[letter]}, 1};
  }

  const bool is_rune = kind == 'u' || kind == 'U';
  const bool is_hex = is_rune || kind == 'x';
  // The size counts the kind letter with its digits: 9 is "U" and eight digits, 5 is "u" and four,
  // 3 is "x" and two. An octal escape also has 3, but there the kind is itself the first digit.
  const size_t size = kind == 'U' ? 9 : kind == 'u' ? 5 : 3;
  if (text.size() < size) return std::nullopt;
  const auto code = is_hex ? ParseUint(text.substr(1, size - 1), 16) : ParseUint(text.substr(0, size), 8);
  if (!code) return std::nullopt;
  // These escapes give one raw byte, not a rune, so "\303\251" is read as two bytes that together
  // spell "é". Three octal digits can reach 511, hence the bound: "\400" is 256 and fails.
  if (!is_rune) return *code <= 0xFF ? std::optional(Escape{{static_cast<char>(*code)}, size}) : std::nullopt;

  std::string encoded = utf8::Encode(static_cast<char32_t>(*code));
  // A number that is no encodable character, such as the surrogate 0xD800, does not survive the
  // trip through UTF-8 and back.
  if (utf8::Decode(encoded).Rune != *code) return std::nullopt;
  return Escape{std::move(encoded), size};
}

// The options are the base for integers and nothing for doubles. Reading must both succeed and use
// up the text: "1s" stops after the "1" and fails, and so does a number out of range.
template <class Number>
std::optional<Number> ParseWhole(std::string_view text, auto... options) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, options...);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// `from_chars` takes a minus but no plus.
std::string_view WithoutPlus(std::string_view text) {
  // "+-1" keeps its plus so that `from_chars` refuses it; without the plus it would be read as -1.
  // "++1" loses one plus and fails on the second.
  return text.starts_with("+-") ? text : TrimPrefix(text, "+");
}

}  // namespace

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const utf8::Decoded next = utf8::Decode(text);
    if (next.Valid()) {
      AppendQuotedRune(quoted, next.Rune);
    } else {
      // One byte is written here, so the loop relies on `Decode` giving a size of one for a
      // malformed byte. The cast keeps 0xFF from turning negative where char is signed.
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
    }
    text.remove_prefix(next.Size);
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != quoted.back()) return std::nullopt;
  const char quote = quoted.front();
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  // Backquoted text is raw: backslashes stay and carriage returns are dropped. With a backquote
  // inside, it falls through to the next check and fails.
  if (quote == '`' && !rest.contains('`')) return ReplaceAll(rest, "\r", "");
  if (quote != '"' && quote != '\'') return std::nullopt;

  std::string text;
  while (!rest.empty()) {
    const char c = rest.front();
    rest.remove_prefix(1);
    // A quote met here is a bare one, since `ReadEscape` has already consumed those behind a
    // backslash.
    if (c == quote || c == '\n') return std::nullopt;
    if (c != '\\') {
      text += c;
      continue;
    }
    const std::optional<Escape> escape = ReadEscape(rest, quote);
    // In "a\" the closing quote is already stripped, so the backslash is last and `ReadEscape`
    // gets an empty text.
    if (!escape) return std::nullopt;
    text += escape->Value;
    rest.remove_prefix(escape->Size);
  }
  // Single quotes hold exactly one character, so both '' and 'ab' fail.
  if (quote == '\'' && utf8::Count(text) != 1) return std::nullopt;
  return text;
}

std::optional<int64_t> ParseInt(std::string_view text, int base) {
  return ParseWhole<int64_t>(WithoutPlus(text), base);
}

std::optional<uint64_t> ParseUint(std::string_view text, int base) {
  // No sign is taken off here and `from_chars` reads none for an unsigned type, so `ReadEscape`
  // also refuses "\x+1".
  return ParseWhole<uint64_t>(text, base);
}

std::optional<double> ParseDouble(std::string_view text) {
  if (text.ends_with(')')) return std::nullopt;  // `from_chars` would read "nan(anything)".
  return ParseWhole<double>(WithoutPlus(text));
}

std::optional<bool> ParseBool(std::string_view text) {
  if (IsOneOf(text, {"1", "t", "T", "true", "True", "TRUE"})) return true;
  if (IsOneOf(text, {"0", "f", "F", "false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::string FormatDouble(double value) {
  std::array<char, 400> buffer{};  // The smallest doubles have 324 decimal places.
  // Without a precision, `to_chars` writes the fewest digits that read back as the same double.
  // The largest doubles need 309 digits before the point, so they fit as well.
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return {buffer.data(), written.ptr};
}

}  // namespace qv
