// The Reader's lowest level: words, numbers and strings.

#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/reader.h"
#include "base/utf8.h"

namespace qv::json {
namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x80 * kEveryByte;

// The lowest set bit marks the first byte of `word` that is below `limit`.
uint64_t BytesBelow(uint64_t word, uint64_t limit) { return (word - limit * kEveryByte) & ~word & kHighBits; }

// The next quote, backslash or control character. Strings are most of what agents print, so this
// looks at eight bytes at a time.
const char* SkipPlainText(const char* pos, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  for (; end - pos >= 8; pos += 8) {
    uint64_t word = 0;
    std::memcpy(&word, pos, sizeof word);
    const uint64_t stops = BytesBelow(word, 0x20) | BytesBelow(word ^ ('"' * kEveryByte), 1) |
                           BytesBelow(word ^ ('\\' * kEveryByte), 1);
    if (stops != 0) return pos + std::countr_zero(stops) / 8;
  }
  while (pos != end && *pos != '"' && *pos != '\\' && static_cast<unsigned char>(*pos) >= 0x20) {
    ++pos;
  }
  return pos;
}

// The length of the start of `text` that is ASCII without escapes.
size_t PlainPrefix(std::string_view text) {
  // The first such byte of the eight from `at` on, or else 8.
  const auto first_stop = [text](size_t at) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    const uint64_t stops = (word & kHighBits) | BytesBelow(word ^ ('\\' * kEveryByte), 1);
    return static_cast<size_t>(std::countr_zero(stops) / 8);
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (const size_t stop = first_stop(i); stop != 8) return i + stop;
  }
  if (i != 0 && i != text.size()) {
    // Less than a word is left: look at the last eight bytes, of which the first have passed already.
    return text.size() - 8 + first_stop(text.size() - 8);
  }
  while (i < text.size() && text[i] != '\\' && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

char32_t CodeUnit(std::string_view escape) {
  uint32_t unit = 0;
  std::from_chars(escape.data() + 2, escape.data() + 6, unit, 16);
  return unit;
}

// The code point of the well-formed escape that `text` begins with, and the escape's length.
std::pair<char32_t, size_t> DecodeEscape(std::string_view text) {
  constexpr std::string_view kWritten = "n\"t\\/rbf";
  constexpr std::u32string_view kMeant = U"\n\"\t\\/\r\b\f";
  if (text[1] != 'u') return {kMeant[kWritten.find(text[1])], 2};
  const char32_t unit = CodeUnit(text);
  if (unit < 0xD800 || unit > 0xDFFF) return {unit, 6};
  if (unit < 0xDC00 && text.substr(6).starts_with("\\u")) {
    const char32_t low = CodeUnit(text.substr(6));
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 12};
    }
  }
  return {utf8::kReplacement, 6};
}

// Appends what `source`, the inside of an accepted string literal, stands for. Its first `plain` bytes
// are known to need no decoding.
void AppendUnescaped(std::string& text, std::string_view source, size_t plain) {
  for (; plain != source.size(); plain = PlainPrefix(source)) {
    text += source.substr(0, plain);
    source.remove_prefix(plain);
    if (source.front() == '\\') {
      const auto [c, size] = DecodeEscape(source);
      utf8::Append(text, c);
      source.remove_prefix(size);
    } else {
      const auto [c, size] = utf8::Decode(source);
      utf8::Append(text, c);
      source.remove_prefix(size);
    }
  }
  text += source;
}

std::string Shown(char c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c == '\t') return "\\t";
  if (c == '\'' || c == '\\') return {'\\', c};
  if (c >= 0x20 && c < 0x7F) return {c};
  return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
}

}  // namespace

std::string Unquote(std::string_view literal) {
  const std::string_view source = literal.substr(1, literal.size() - 2);
  const size_t plain = PlainPrefix(source);
  if (plain == source.size()) return std::string(source);
  std::string text;
  text.reserve(source.size());
  AppendUnescaped(text, source, plain);
  return text;
}

void Reader::ScanWord(std::string_view word) {
  for (const char c : word) {
    if (pos_ == end_ || *pos_ != c) {
      return SyntaxError(fmt::format("in literal {} (expecting '{}')", word, c));
    }
    ++pos_;
  }
}

bool Reader::ScanBool() {
  const bool value = *pos_ == 't';
  ScanWord(value ? "true" : "false");
  return value;
}

void Reader::ScanDigits(std::string_view context) {
  if (pos_ == end_ || !ascii::IsDigit(*pos_)) return SyntaxError(context);
  while (pos_ != end_ && ascii::IsDigit(*pos_)) ++pos_;
}

std::string_view Reader::ScanNumber() {
  const auto take = [this](char c) {
    const bool found = pos_ != end_ && *pos_ == c;
    if (found) ++pos_;
    return found;
  };
  const char* start = pos_;
  take('-');
  if (!take('0')) ScanDigits("in numeric literal");
  if (take('.')) ScanDigits("after decimal point in numeric literal");
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    ScanDigits("in exponent of numeric literal");
  }
  return {start, pos_};
}

// Returns what stands between the quotes; nothing after an error.
std::string_view Reader::ScanString() {
  const char* start = ++pos_;
  while (true) {
    pos_ = SkipPlainText(pos_, end_);
    if (pos_ == end_ || (*pos_ != '"' && *pos_ != '\\')) {
      SyntaxError("in string literal");
      return {};
    }
    if (*pos_++ == '"') return {start, pos_ - 1};
    ScanEscape();
  }
}

void Reader::ScanEscape() {
  switch (pos_ != end_ ? *pos_ : '\0') {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++pos_;
      return;
    case 'u':
      ++pos_;
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ == end_ || !ascii::IsHexDigit(*pos_)) {
          return SyntaxError("in \\u hexadecimal character escape");
        }
      }
      return;
    default:
      return SyntaxError("in string escape code");
  }
}

std::string_view Reader::Unescape(std::string_view source) {
  const size_t plain = PlainPrefix(source);
  if (plain == source.size()) return source;
  scratch_.clear();
  scratch_.reserve(source.size());
  AppendUnescaped(scratch_, source, plain);
  return scratch_;
}

void Reader::SyntaxError(std::string_view context) {
  Abort(pos_ == end_ ? "unexpected end of JSON input"
                     : fmt::format("invalid character '{}' {}", Shown(*pos_), context));
}

void Reader::Abort(std::string message) {
  if (syntax_error_.empty()) {
    syntax_error_ = std::move(message);
    stopped_at_ = pos_;
  }
  pos_ = end_;
}

}  // namespace qv::json
