#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace qv::utf8 {
namespace {

constexpr size_t kMaxSequence = 4;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kHighSurrogates = 0xD800;
constexpr char32_t kLowSurrogates = 0xDC00;
constexpr Decoded kStrayByte{.Rune = kReplacement, .Size = 1};

constexpr bool IsScalar(char32_t rune) {
  return rune <= kMaxRune && !IsHighSurrogate(rune) && !IsLowSurrogate(rune);
}

// The number of ASCII bytes at the start of `text`, found a word at a time.
size_t AsciiPrefix(std::string_view text) {
  const char* const bytes = text.data();
  const size_t size = text.size();
  size_t at = 0;
  for (uint64_t word = 0; at + sizeof word <= size; at += sizeof word) {
    std::memcpy(&word, bytes + at, sizeof word);
    if ((word & 0x8080808080808080U) != 0) break;
  }
  while (at < size && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

bool InCategories(char32_t rune, utf8proc_category_t first, utf8proc_category_t last) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= first && category <= last;
}

bool InCategory(char32_t rune, utf8proc_category_t category) {
  return InCategories(rune, category, category);
}

}  // namespace

Decoded Decode(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {.Rune = lead, .Size = 1};
  if (lead < 0xC2 || lead > 0xF4) return kStrayByte;

  const size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() < size) return kStrayByte;
  char32_t rune = lead & (0x7FU >> size);
  for (size_t i = 1; i < size; ++i) {
    if (!IsContinuation(text[i])) return kStrayByte;
    rune = rune << 6 | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  const bool overlong = (size == 3 && rune < 0x800) || (size == 4 && rune < kFirstSupplementary);
  if (overlong || !IsScalar(rune)) return kStrayByte;
  return {.Rune = rune, .Size = size};
}

Decoded DecodeLast(std::string_view text) {
  if (text.empty()) return {};
  size_t size = 1;
  while (size < std::min(text.size(), kMaxSequence) && IsContinuation(text[text.size() - size])) ++size;
  const Decoded last = Decode(text.substr(text.size() - size));
  return last.Size == size ? last : kStrayByte;
}

void Append(std::string& text, char32_t rune) {
  if (!IsScalar(rune)) rune = kReplacement;
  if (rune < 0x80) {
    text += static_cast<char>(rune);
    return;
  }
  const int continuations = rune < 0x800 ? 1 : rune < kFirstSupplementary ? 2 : 3;
  text += static_cast<char>(0xFF80U >> continuations | rune >> (6 * continuations));
  for (int i = continuations - 1; i >= 0; --i) text += static_cast<char>(0x80 | (rune >> (6 * i) & 0x3F));
}

std::string Encode(char32_t rune) {
  std::string text;
  Append(text, rune);
  return text;
}

size_t Count(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    const size_t ascii = AsciiPrefix(text);
    count += ascii > 0 ? ascii : 1;
    text.remove_prefix(ascii > 0 ? ascii : Decode(text).Size);
  }
  return count;
}

size_t Offset(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  size_t at = AsciiPrefix(text.substr(0, index));
  for (index -= at; index > 0 && at < text.size(); --index) at += Decode(text.substr(at)).Size;
  return at;
}

size_t FindInvalid(std::string_view text) {
  for (size_t at = AsciiPrefix(text); at < text.size(); at += AsciiPrefix(text.substr(at))) {
    const Decoded next = Decode(text.substr(at));
    if (!next.Valid()) return at;
    at += next.Size;
  }
  return std::string_view::npos;
}

std::string Repair(std::string_view text, std::string_view replacement) {
  std::string repaired;
  repaired.reserve(text.size());
  for (size_t at = FindInvalid(text); at != std::string_view::npos; at = FindInvalid(text)) {
    repaired.append(text.substr(0, at)).append(replacement);
    text.remove_prefix(at);
    while (!text.empty() && !Decode(text).Valid()) text.remove_prefix(1);
  }
  repaired.append(text);
  return repaired;
}

std::u32string ToUtf32(std::string_view text) {
  std::u32string runes;
  for (char32_t rune : Runes(text)) runes += rune;
  return runes;
}

std::string FromUtf32(std::u32string_view runes) {
  std::string text;
  for (char32_t rune : runes) Append(text, rune);
  return text;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string units;
  for (char32_t rune : Runes(text)) {
    if (rune < kFirstSupplementary) {
      units += static_cast<char16_t>(rune);
    } else {
      units += static_cast<char16_t>(kHighSurrogates + ((rune - kFirstSupplementary) >> 10));
      units += static_cast<char16_t>(kLowSurrogates + (rune & 0x3FF));
    }
  }
  return units;
}

std::string FromUtf16(std::u16string_view units) {
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t rune = units[i];
    if (IsHighSurrogate(rune) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      rune = kFirstSupplementary + ((rune & 0x3FF) << 10 | (units[++i] & 0x3FFU));
    }
    Append(text, rune);
  }
  return text;
}

bool IsSpace(char32_t rune) {
  if (rune < 0x80) return rune == ' ' || (rune >= '\t' && rune <= '\r');
  return rune == 0x85 || InCategories(rune, UTF8PROC_CATEGORY_ZS, UTF8PROC_CATEGORY_ZP);
}

bool IsLetter(char32_t rune) { return InCategories(rune, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LO); }
bool IsUpper(char32_t rune) { return InCategory(rune, UTF8PROC_CATEGORY_LU); }
bool IsLower(char32_t rune) { return InCategory(rune, UTF8PROC_CATEGORY_LL); }
bool IsDigit(char32_t rune) { return InCategory(rune, UTF8PROC_CATEGORY_ND); }
bool IsNumber(char32_t rune) { return InCategories(rune, UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NO); }
bool IsPunct(char32_t rune) { return InCategories(rune, UTF8PROC_CATEGORY_PC, UTF8PROC_CATEGORY_PO); }
bool IsControl(char32_t rune) { return InCategory(rune, UTF8PROC_CATEGORY_CC); }

bool IsPrint(char32_t rune) {
  return rune == ' ' || InCategories(rune, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_SO);
}

char32_t ToLower(char32_t rune) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune)));
}

char32_t ToUpper(char32_t rune) {
  // Unicode gives the sharp s no one-to-one capital; utf8proc adds one.
  if (rune == U'ß') return rune;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(rune)));
}

char32_t Fold(char32_t rune) {
  // The Turkish dotted and dotless i map to ASCII letters but are not case variants of them.
  if (rune == U'İ' || rune == U'ı') return rune;
  return ToLower(ToUpper(rune));
}

}  // namespace qv::utf8
