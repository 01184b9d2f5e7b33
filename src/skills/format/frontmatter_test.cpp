/*
 * Pins down how header text is split, folded and listed, and how single scalars are read and
 * quoted. Most tests are tables of input and expected value, so a new edge case is one more row.
 * The scalar tests also check the round trip: what YAMLScalar writes, ParseScalar must read back
 * unchanged.
 */
#include "skills/format/frontmatter.h"

#include <string>
#include <utility>

#include "skills/format/scalar.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using SplitCase = std::pair<std::string, std::string>;

TEST(FrontmatterTest, SplitsAtTheFirstClosingLine) {
  // "---yaml" opens the block, "----" is an ordinary line, and the padded " --- " closes it; the
  // later "---" therefore stays in the body.
  const FrontmatterSplit split =
      SplitFrontmatter("\xEF\xBB\xBF---yaml\r\na: 1\r\n----\r\n --- \r\n\r\nx\n---\ny\n");
  EXPECT_TRUE(split.Found);
  EXPECT_THAT(split.Lines, ElementsAre("a: 1", "----"));
  EXPECT_EQ(split.Body, "x\n---\ny");

  for (const auto& [text, body] :
       {SplitCase{"---\r\na: 1\r\n", "---\na: 1\n"}, {" x\n", " x\n"}, {"---", "---"}}) {
    EXPECT_FALSE(SplitFrontmatter(text).Found);
    EXPECT_EQ(SplitFrontmatter(text).Body, body);
  }
}

TEST(FrontmatterTest, FormsValues) {
  // In the ">" row a line break folds to one blank, and "b" keeps its two extra columns, hence
  // three blanks between "a" and "b"; the empty line becomes the line break.
  const SplitCase cases[] = {
      {"k: one\n\n  two", "one two"},
      {"k: \"one\n  two\" rest", "one two"},
      {"k: |+\n  a\n    b\n\n", "a\n  b"},
      {"k: >\n  a\n    b\n\n  c", "a   b\nc"},
      {"k: | # note\n  lost", "|"},
      {"k:\n- a\n  x: 1\n- b\nnext: 1", "  - a\n    x: 1\n  - b"},
      {"k:\n  a\n  # kept\n# ends\n  b", "  a\n  # kept"},
      {"k: 1\nno colon\nK: 2", "2"},
  };
  for (const auto& [lines, value] : cases) {
    EXPECT_EQ(ParseFrontmatter("---\n" + lines + "\n---\n").at("k"), value) << lines;
  }
}

TEST(FrontmatterTest, ReadsLists) {
  const auto list = [](const std::string& lines) {
    return ParseYAMLList(ParseFrontmatterEntries("---\n" + lines + "\n---").Entries.at(0));
  };
  EXPECT_THAT(list("k: [a, 'b,c', , \"d\"]"), ElementsAre("a", "'b", "c'", "d"));
  EXPECT_THAT(list("k: Read, Bash(git:*)"), ElementsAre("Read", "Bash(git:*)"));
  EXPECT_THAT(list("k:\n  - a, b\n  other\n  - 'c'"), ElementsAre("a, b", "c"));
  EXPECT_THAT(SplitList("[Anthropic, 'openai'\tanthropic ]"), ElementsAre("anthropic", "openai"));
}

TEST(FrontmatterTest, ReadsAgentsYAMLTwoLevelsDeep) {
  EXPECT_THAT(
      ParseAgentsYAML("  x: 1\r\nInterface:\r\n  Name: 'A b'\r\n  # c: d\r\npolicy: p\n    deep: y\n"),
      ElementsAre(Pair(".x", "1"), Pair("interface.name", "A b"), Pair("policy", "p"),
                  Pair("policy.deep", "y")));
}

TEST(ScalarTest, Reads) {
  // Escapes that name no character stay as written: a lone surrogate, a value above 10FFFF, too
  // few digits or a sign. A "#" starts a comment only after a blank, so "a#b" and "#a" are kept.
  // The `s` suffix keeps the NUL inside the expected string.
  const SplitCase cases[] = {
      {R"("a\n\x41\u00e9\q\0\\")", "a\nAéq\0\\"s},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\uD800 \uDC00 \U00110000 \x4 \x+1")", R"(\uD800 \uDC00 \U00110000 \x4 \x+1)"},
      {R"("open\)", R"("open\)"},
      {"'it''s' rest", "it's"},
      {"'open''", "'open''"},
      {" a#b\t# c", "a#b"},
      {"#a", "#a"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseScalar(text), value) << text;
}

TEST(ScalarTest, QuotesOnlyWhatWouldNotReadBack) {
  for (const std::string& text :
       {""s, "a: b"s, "x # y"s, "-x"s, "a:"s, " a"s, "Yes"s, "~"s, "\"\\\t\0\x7F"s}) {
    EXPECT_THAT(YAMLScalar(text), ::testing::StartsWith("\"")) << text;
    EXPECT_EQ(ParseScalar(YAMLScalar(text)), text);
  }
  for (const char* text : {"a:b", "x-", "123", "1.5", "é"}) EXPECT_EQ(YAMLScalar(text), text);
  // A byte that is not valid UTF-8 comes out as U+FFFD, so this text, unlike those above, does not
  // read back the same.
  EXPECT_EQ(QuoteYAML("\0\xFF"s), "\"\\x00\uFFFD\"");

  // A name that looks like a number is quoted, although YAMLScalar leaves "123" bare.
  for (const char* name : {"123", "1.5", "0x1f", "1e5", "1_000", "0b11", "inf", "NaN"}) {
    EXPECT_EQ(YAMLName(name), QuoteYAML(name));
  }
  for (const char* name : {"1.2.3", "2fa", "e5", "1_", "info"}) EXPECT_EQ(YAMLName(name), name);
}

}  // namespace
}  // namespace qv::skills
