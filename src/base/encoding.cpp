/*
 * Converts bytes to and from Base64 and hexadecimal text. Both Base64 directions push their input
 * into a bit buffer and take out groups of 6 or 8 bits as soon as enough are held, while the
 * variant picks the alphabet and the padding rule. Decoding is strict and returns an error instead
 * of partial output.
 */
#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/text.h"

namespace qv {
namespace {

class Alphabet {
 public:
  explicit constexpr Alphabet(const char* digits) : digits_(digits) {
    // Bytes outside the alphabet, "=" among them, keep -1, which is how the decoder recognizes
    // them.
    values_.fill(-1);
    for (int8_t value = 0; value < 64; ++value) values_[static_cast<unsigned char>(digits[value])] = value;
  }

  // The mask drops bits of digits already written, which the encoder leaves in its buffer.
  char Digit(uint32_t bits) const { return digits_[bits & 0x3F]; }
  int Value(char digit) const { return values_[static_cast<unsigned char>(digit)]; }  // -1 for no digit.

 private:
  const char* digits_;
  std::array<int8_t, 256> values_{};
};

const Alphabet& AlphabetOf(Base64 variant) {
  static constexpr Alphabet kStandard("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  static constexpr Alphabet kURL("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  return variant == Base64::kURL || variant == Base64::kRawURL ? kURL : kStandard;
}

// How many "=" follow that many digits.
size_t PaddingAfter(size_t digits, Base64 variant) {
  return variant == Base64::kStandard || variant == Base64::kURL ? (4 - digits % 4) % 4 : 0;
}

Error IllegalBase64(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 variant) {
  const Alphabet& alphabet = AlphabetOf(variant);
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t bits = 0;
  int held = 0;
  for (char byte : bytes) {
    // Old bits run off the top of the unsigned buffer harmlessly, since only the lowest `held`
    // bits are still needed.
    bits = bits << 8 | static_cast<unsigned char>(byte);
    for (held += 8; held >= 6; held -= 6) text += alphabet.Digit(bits >> (held - 6));
  }
  // Leftover bits are filled up with zeros on the right. "f" is 01100110: 011001 gives "Z", and
  // the remaining 10 becomes 100000, "g".
  if (held > 0) text += alphabet.Digit(bits << (6 - held));
  text.append(PaddingAfter(text.size(), variant), '=');
  return text;
}

Result<std::string> Base64Decode(std::string_view text, Base64 variant) {
  const Alphabet& alphabet = AlphabetOf(variant);
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    // A "=" counts as padding only while the digits so far call for one. Any other falls through
    // to the lookup, has no value there and is reported at its own offset.
    if (c == '=' && padding < PaddingAfter(digits, variant)) {
      ++padding;
      continue;
    }
    const int value = alphabet.Value(c);
    // No digit may follow padding, so joined texts such as "Zg==Zg==" are refused.
    if (value < 0 || padding > 0) return IllegalBase64(at);
    ++digits;
    bits = bits << 6 | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes += static_cast<char>(bits >> held);
    }
  }
  // A single digit left over holds 6 bits, too few for a byte. In text without line ends the
  // offset is the start of the incomplete group: "Zm9vYg=" gives 7 - 1 - 2 = 4.
  if (digits % 4 == 1 || padding != PaddingAfter(digits, variant)) {
    return IllegalBase64(text.size() - padding - digits % 4);
  }
  return bytes;
}

std::string HexEncode(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 0xF]};
  return text;
}

Result<std::string> HexDecode(std::string_view text) {
  // Checking all digits first means `HexValue` below meets only valid ones, and a bad digit is
  // reported ahead of an odd length.
  if (const auto bad = std::ranges::find_if_not(text, ascii::IsHexDigit); bad != text.end()) {
    return Errorf("invalid hex digit {}", Quoted({bad, bad + 1}));
  }
  if (text.size() % 2 != 0) return Errorf("odd length hex string");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t at = 0; at < text.size(); at += 2) {
    bytes += static_cast<char>(ascii::HexValue(text[at]) << 4 | ascii::HexValue(text[at + 1]));
  }
  return bytes;
}

}  // namespace qv
