#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(Utf8Test, EveryScalarValueSurvivesBothEncodings) {
  std::u32string runes;
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    if (rune < 0xD800 || rune > 0xDFFF) runes += rune;
  }
  const std::string text = FromUtf32(runes);
  EXPECT_TRUE(IsValid(text));
  EXPECT_EQ(Count(text), runes.size());
  EXPECT_TRUE(ToUtf32(text) == runes);
  EXPECT_TRUE(FromUtf16(ToUtf16(text)) == text);
}

TEST(Utf8Test, WritesTheStandardForms) {
  EXPECT_EQ(FromUtf32(U"aé€😀"), "aé€😀");
  EXPECT_TRUE(ToUtf16("aé€😀") == u"aé€😀");
  EXPECT_EQ(Encode(0x110000), kReplacementText);
  EXPECT_EQ(FromUtf16(std::u16string{0xD83D, 'a', 0xDE00}), "\uFFFDa\uFFFD");
}

TEST(Utf8Test, EachByteOfAnInvalidSequenceIsOneCharacter) {
  for (std::string_view bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    const std::string text = "eleven byte" + std::string(bad);
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(FindInvalid(text), 11U);
    EXPECT_EQ(Count(text), text.size());
    EXPECT_EQ(DecodeLast(text).Size, 1U);
    EXPECT_EQ(Repair(text + "é\uFFFD", "?"), "eleven byte?é\uFFFD");
  }
}

TEST(Utf8Test, ClassifiesBeyondAscii) {
  EXPECT_TRUE(IsSpace(0xA0) && IsSpace(0x85) && IsSpace(0x2028) && IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B) || IsSpace(0xFEFF) || IsSpace(0x1F));
  EXPECT_TRUE(IsLetter(U'字') && IsDigit(U'٣') && IsNumber(U'½') && IsUpper(U'Ж') && IsPunct(U'«'));
  EXPECT_FALSE(IsLetter(U'٣') || IsDigit(U'½') || IsPrint(0xA0) || IsPrint(0x110000));
}

}  // namespace
}  // namespace qv::utf8
