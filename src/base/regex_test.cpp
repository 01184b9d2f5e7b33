/*
 * Checks how Regex finds, splits, replaces and quotes, also in text with multi-byte characters and
 * invalid bytes. Begin and End count bytes, so an é before a match moves it by two. The tests
 * share no state.
 */
#include "base/regex.h"

#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "support/matchers.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(RegexTest, TellsAnAbsentGroupFromAnEmptyOne) {
  const auto match = Regex(R"((\w+)=(x)?(\d*))").Find("é key=;");
  ASSERT_TRUE(match);
  EXPECT_EQ((*match)[1], "key");
  EXPECT_EQ(match->Begin(), 3U);
  EXPECT_EQ(match->End(), 7U);
  EXPECT_FALSE(match->Has(2));
  EXPECT_TRUE(match->Has(3));
  // A default string_view has a null data pointer, so a null pointer cannot mark an absent group.
  EXPECT_TRUE(Regex("^()$").Find(std::string_view()).value().Has(1));
}

TEST(RegexTest, MatchesAcrossInvalidBytesAndReportsTheOriginalText) {
  const auto matches = Regex("<([^>]*)>").FindAll("\xFF<a\xE2\x82>\x80<\xFF>");
  ASSERT_EQ(matches.size(), 2U);
  EXPECT_EQ(matches[0][1], "a\xE2\x82");
  EXPECT_EQ(matches[1].Begin(), 7U);
  EXPECT_EQ(matches[1][1], "\xFF");
  // The literal is in two parts because \xC3b would be read as one hex escape.
  EXPECT_TRUE(
      Regex("^a.b$").Matches("a\xC3"
                             "b"));
  EXPECT_EQ(Regex("b").ReplaceAll("\xFF"
                                  "b\xFE",
                                  "x"),
            "\xFFx\xFE");
}

TEST(RegexTest, KeepsATemporaryTextAlive) {
  const auto match = Regex("b+").Find(std::string(100, 'a') + "bb");
  // Likely takes over the freed buffer of the temporary, so a match that kept only a view would
  // show z instead of bb.
  const std::string reuses_the_memory(200, 'z');
  EXPECT_EQ(match.value()[0], "bb");
}

TEST(RegexTest, LaterMatchesSeeTheirContextAndEmptyOnesAdvance) {
  EXPECT_EQ(Regex("^a").ReplaceAll("aaa", "x"), "xaa");
  // Empty at 0, é copied whole, aa replaced, no second empty match right behind aa, b copied,
  // empty at the end.
  EXPECT_EQ(Regex("a*").ReplaceAll("éaab", "-"), "-é-b-");
  EXPECT_TRUE(utf8::IsValid(Regex(R"(\B)").ReplaceAll("a€b", "-")));
  EXPECT_EQ(Regex("a").FindAll("aaa", 2).size(), 2U);
  EXPECT_THAT(Regex(R"(,\s*)").Split(",a, b,"), ElementsAre("", "a", "b", ""));
  EXPECT_THAT(Regex("x*").Split("ab"), ElementsAre("a", "b"));
}

TEST(RegexTest, ExpandsTemplatesOnlyWhenAsked) {
  const Regex pair(R"((?P<key>\w+)=(\w+))");
  // $2 ends before x, $$ gives one dollar sign, the unknown group 9 gives nothing and the last $
  // stays.
  EXPECT_EQ(pair.ReplaceAll("a=1 b=2", "$2x${key}${1}$$1$9$"), "1xaa$1$ 2xbb$1$");
  EXPECT_EQ(pair.ReplaceAllLiteral("a=1", R"($1\1)"), R"($1\1)");
}

TEST(RegexTest, TakesPatternsFromOutside) {
  EXPECT_THAT(Regex::Compile("(a"), test::FailsWith(StartsWith("error parsing regexp: ")));
  EXPECT_THROW(Regex("(a"), std::invalid_argument);
  constexpr std::string_view kLiteral = "a.b[\\]^$|(é)*+?{1}\xFF";
  EXPECT_TRUE(Regex("^" + Regex::QuoteMeta(kLiteral) + "$").Matches(kLiteral));
  EXPECT_FALSE(Regex(Regex::QuoteMeta("a.b")).Matches("axb"));
}

}  // namespace
}  // namespace qv
