// Code points in UTF-8 text. Every function accepts invalid input: a byte that begins no valid
// sequence counts as one character and decodes as U+FFFD.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Decoded {
  char32_t Rune = kReplacement;
  size_t Size = 0;  // Bytes taken; 0 only for an empty text.

  // False for a stray byte, true for a U+FFFD that was really written.
  bool Valid() const { return Rune != kReplacement || Size == kReplacementText.size(); }
};

// The first and the last character of `text`.
Decoded Decode(std::string_view text);
Decoded DecodeLast(std::string_view text);

// Surrogates and values past U+10FFFF are written as U+FFFD.
void Append(std::string& text, char32_t rune);
std::string Encode(char32_t rune);

// The length of `text` in characters.
size_t Count(std::string_view text);

// The byte offset of character number `index`, or the text's size when it has no such character.
size_t Offset(std::string_view text, size_t index);

// The offset of the first invalid byte, or npos.
size_t FindInvalid(std::string_view text);
inline bool IsValid(std::string_view text) { return FindInvalid(text) == std::string_view::npos; }

// Puts one `replacement` in the place of each run of invalid bytes.
std::string Repair(std::string_view text, std::string_view replacement = kReplacementText);

constexpr bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first and the second half of a UTF-16 pair.
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::u32string ToUtf32(std::string_view text);
std::string FromUtf32(std::u32string_view runes);
std::u16string ToUtf16(std::string_view text);
std::string FromUtf16(std::u16string_view units);  // A lone surrogate becomes U+FFFD.

// Unicode classes. For single bytes, see `qv::ascii` in base/ascii.h.
bool IsSpace(char32_t rune);    // The White_Space property.
bool IsLetter(char32_t rune);   // L
bool IsUpper(char32_t rune);    // Lu
bool IsLower(char32_t rune);    // Ll
bool IsDigit(char32_t rune);    // Nd
bool IsNumber(char32_t rune);   // N
bool IsPunct(char32_t rune);    // P
bool IsControl(char32_t rune);  // Cc
bool IsPrint(char32_t rune);    // L, M, N, P, S and the ASCII space.
inline bool IsLetterOrDigit(char32_t rune) { return IsLetter(rune) || IsDigit(rune); }

// One-to-one case mappings, the same in every locale.
char32_t ToLower(char32_t rune);
char32_t ToUpper(char32_t rune);
// The same value for all characters that differ only in case.
char32_t Fold(char32_t rune);

// The characters of a text as a range: `for (char32_t rune : utf8::Runes(text))`.
class Runes {
 public:
  class Iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest), current_(Decode(rest)) {}

    char32_t operator*() const { return current_.Rune; }
    Iterator& operator++() { return *this = Iterator(rest_.substr(current_.Size)); }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return rest_.empty(); }

   private:
    std::string_view rest_;
    Decoded current_;
  };

  explicit Runes(std::string_view text) : text_(text) {}

  Iterator begin() const { return Iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

}  // namespace qv::utf8
