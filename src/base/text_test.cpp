/*
 * Pins down how the text helpers treat edge cases: characters of several bytes, malformed UTF-8,
 * empty pieces and limits that fall inside a character. The assertions on types are settled by the
 * compiler, while the tests run on fixed inputs and share no state. The last two tests cover
 * literals, mostly by writing a value and reading it back, and then list inputs that must be
 * refused.
 */
#include "base/text.h"

#include <limits>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

static_assert(std::is_same_v<decltype(Trim(std::declval<const std::string&>())), std::string_view>);
// A view into a temporary would dangle, so an rvalue argument gives an owning string, and Split
// below gives owning pieces.
static_assert(std::is_same_v<decltype(Trim(std::string())), std::string>);
static_assert(std::is_same_v<decltype(Split(std::string(), ",")), std::vector<std::string>>);

TEST(TextTest, TrimsWholeCharacters) {
  EXPECT_EQ(Trim("\u00A0\t a b\u2003\r\n"), "a b");
  EXPECT_EQ(Trim(" à"), "à");  // Its last byte alone would be a no-break space.
  EXPECT_EQ(Trim("…-a-…", "-…"), "a");
  EXPECT_EQ(TrimRight("aæ", "…"), "aæ");  // They share their last byte.
  EXPECT_TRUE(IsBlank("\u3000\n"));
  // A stray byte is no white space, so it counts as content.
  EXPECT_FALSE(IsBlank(" \xFF"));
}

TEST(TextTest, MapsAndIgnoresCase) {
  EXPECT_EQ(ToLower("ÀB\xFFЖ"), "àb\xFFж");
  // Case mapping goes character by character, so "ß" stays instead of growing into "SS".
  EXPECT_EQ(ToUpper("straße é"), "STRAßE É");
  // Capital sigma must match both "σ" and the final "ς", and the Kelvin sign U+212A must match
  // "k".
  EXPECT_TRUE(EqualFold("ΟΔΟΣ \u212A", "οδος k"));
  EXPECT_FALSE(EqualFold("admın", "admin"));
  // Two different malformed bytes must not become equal by both decoding to the same replacement
  // character.
  EXPECT_FALSE(EqualFold("a\xFE", "a\xFF"));
  EXPECT_FALSE(EqualFold("ab", "a") || EqualFold("a", "ab"));
  EXPECT_TRUE(StartsWithFold("Bearer x", "bearer ") && EndsWithFold("É.EXE", ".exe") &&
              ContainsFold("aÉb", "é"));
  EXPECT_FALSE(EndsWithFold("exe", ".exe"));
}

TEST(TextTest, Splits) {
  // Four separators make five pieces, the empty ones included.
  EXPECT_THAT(Split(",a,,b,", ","), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(SplitN("a::b::c", "::", 2), ElementsAre("a", "b::c"));
  EXPECT_THAT(SplitTrimmed(" a, ,b ", ","), ElementsAre("a", "b"));
  EXPECT_THAT(Fields(" a\u00A0b\n\nc "), ElementsAre("a", "b", "c"));
  // The final newline ends the last line and does not begin an empty fourth one.
  EXPECT_THAT(Lines("a\r\n\nb\n"), ElementsAre("a", "", "b"));
  EXPECT_THAT(Lines(""), IsEmpty());
  EXPECT_THAT(Cut("a=b=c", "="), FieldsAre("a", "b=c", true));
  EXPECT_THAT(CutLast("a=b=c", "="), FieldsAre("a=b", "c", true));
  EXPECT_THAT(Cut("a", "="), FieldsAre("a", "", false));
  EXPECT_EQ(Join({"", "a", ""}, ","), ",a,");
}

TEST(TextTest, NeverRescansAReplacement) {
  // The first two letters become one "a" and the search goes on behind it, so the third stays. A
  // second look at the result would give "a".
  EXPECT_EQ(ReplaceAll("aaa", "aa", "a"), "aa");
  EXPECT_EQ(ReplaceAll("ab", "", "x"), "ab");
  EXPECT_EQ(ReplaceFirst("a-b-c", "-", "+"), "a+b-c");
  // The "&" that "&lt;" brings in is not escaped again, and the pair with an empty needle matches
  // nothing.
  EXPECT_EQ(ReplaceEach("<&", {{"", "x"}, {"<", "&lt;"}, {"&", "&amp;"}}), "&lt;&amp;");
  EXPECT_EQ(CountOf("aaaaa", "aa"), 2U);
}

TEST(TextTest, LimitsNeverSplitACharacter) {
  EXPECT_EQ(Cap("héllo", 2), "hé");
  // A broken sequence counts one character for each stray byte, so both fit in a cap of 2 and the
  // "x" does not.
  EXPECT_EQ(Cap("\xE2\x82x", 2), "\xE2\x82");
  EXPECT_EQ(CapWithMarker("héllo", 5, "…"), "héllo");
  // The marker comes on top of the limit: four characters are kept and the result has five.
  EXPECT_EQ(CapWithMarker("héllo", 4, "…"), "héll…");
  // "€" takes bytes 2 to 4, so a cap of 3 bytes falls inside it and backs off to "a".
  EXPECT_EQ(CapBytes("a€b", 3), "a");
  EXPECT_EQ(CapBytes("a€b", 4), "a€");
  EXPECT_EQ(TailBytes("a€b", 3), "b");
  EXPECT_EQ(Tail("héllo", 4), "éllo");
  EXPECT_EQ(Tail("éé", 3), "éé");
  EXPECT_EQ(Tail("abc", 0), "");
}

TEST(TextTest, PicksTheFirstValueThatIsSet) {
  EXPECT_EQ(FirstNonEmpty("", std::string(" "), "b"), " ");
  EXPECT_EQ(FirstNonBlank("", std::string(" "), " b "), "b");
  EXPECT_EQ(FirstNonBlank(" "), "");
  EXPECT_EQ(Or(int64_t{0}, 7), 7);
  EXPECT_EQ(Or(-1, 7), -1);
}

TEST(TextTest, QuotesAndUnquotes) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length, so the text goes on past its null byte.
  constexpr std::string_view kText = "é\"\\\n\0\x7F\xFF\u200B\u00A0😀\U000E0001'"sv;
  constexpr std::string_view kQuoted = R"("é\"\\\n\x00\x7f\xff\u200b\u00a0😀\U000e0001'")";
  EXPECT_EQ(Quoted(kText), kQuoted);
  EXPECT_EQ(Unquote(kQuoted), kText);
  EXPECT_EQ(Unquote(R"("caf\303\251")"), "café");
  EXPECT_EQ(Unquote(R"(`a\n`)"), R"(a\n)");
  EXPECT_EQ(Unquote(R"('\'')"), "'");
  for (std::string_view bad : {"", "\"", "a", "'ab'", "`a`b`", "\"a\nb\"", R"("a"b")", R"("a\")", R"("\q")",
                               R"("\x4")", R"("\400")", R"("\ud800")"}) {
    EXPECT_EQ(Unquote(bad), std::nullopt) << bad;
  }
}

TEST(TextTest, ParsesOnlyWholeNumbers) {
  EXPECT_EQ(ParseInt("+07"), 7);
  // The magnitude 9223372036854775808 fits with a minus, yet is refused without one below.
  EXPECT_EQ(ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (std::string_view bad :
       {"", "+", " 1", "1 ", "1s", "1.0", "+-1", "++1", "0x1", "9223372036854775808"}) {
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseDouble("+.5e1"), 5.0);
  for (std::string_view bad : {"", "1,5", "1e", "1e999", "nan(1)"}) {
    EXPECT_EQ(ParseDouble(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(FormatDouble(1e21), "1000000000000000000000");
  // Needs 309 decimal places, which exercises the buffer of `FormatDouble`.
  EXPECT_EQ(ParseDouble(FormatDouble(-2.5e-308)), -2.5e-308);
}

}  // namespace
}  // namespace qv
