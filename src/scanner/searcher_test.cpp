#include "scanner/searcher.h"

#include <random>
#include <string>

#include "base/ascii.h"
#include "base/text.h"
#include "support/matchers.h"

namespace qv::scanner {
namespace {

// The rule at its plainest: ASCII letters compared in lower case, every other byte as it is.
size_t FindPlainly(std::string_view text, std::string_view needle) {
  return ascii::ToLower(text).find(ascii::ToLower(needle));
}

// Every place where the needle begins, found one after another as the scanner does.
std::vector<size_t> FindAll(const Searcher& searcher, std::string_view text) {
  std::vector<size_t> found;
  for (size_t from = 0; from < text.size();) {
    const size_t at = searcher.Find(text.substr(from));
    if (at == std::string_view::npos) break;
    found.push_back(from + at);
    from += at + 1;
  }
  return found;
}

std::vector<size_t> FindAllPlainly(std::string_view text, std::string_view needle) {
  std::vector<size_t> found;
  for (size_t at = FindPlainly(text, needle); at != std::string_view::npos; at = FindPlainly(text, needle)) {
    found.push_back(at + (found.empty() ? 0 : found.back() + 1));
    text.remove_prefix(at + 1);
  }
  return found;
}

// Words of eight letters in either case, as in long lines of few letters: every byte of a needle of those
// letters is common.
std::string FewLetters(size_t size, std::mt19937& random) {
  constexpr std::string_view kLetters = "aeinorstAEINORST ";
  std::string text(size, ' ');
  for (char& byte : text) byte = kLetters[random() % kLetters.size()];
  return text;
}

TEST(SearcherTest, FindsWhatAPlainSearchFindsWhereverTheNeedleLies) {
  struct Case {
    std::string_view Needle;
    std::string_view Planted;  // As it stands in the text.
  };
  const Case cases[] = {
      {"senior stations", "Senior STATIONS"},
      {"senior stations", "sEnIoR sTaTiOnS"},
      {"s", "S"},
      {"S", "s"},
      {"st", "sT"},
      {"a@b", "A@B"},
      {"x[1]_{y}", "X[1]_{Y}"},
      {"é", "é"},
      {"Straße", "STRAße"},
      {"\"id\":3,", "\"ID\":3,"},
      {"10:20", "10:20"},
  };
  // Bytes that differ from the planted ones only in the bit that tells a letter's case, which must not
  // match: "@" and "`", "[" and "{", "É" and "é" in their second bytes, "1" and "\x11".
  const Case misses[] = {
      {"a@b", "a`b"}, {"x[1]_{y}", "x{1]_{y}"}, {"x[1]_{y}", "x[\x11]_{y}"},
      {"é", "É"},     {"Straße", "STRASSE"},
  };
  // The edges of the steps that the vector search takes, and the text's own ends.
  const size_t offsets[] = {0, 1, 30, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129, 200};
  std::mt19937 random(7);
  for (const os::ProbeSearch search : os::ProbeSearches()) {
    for (const auto& [needle, planted] : cases) {
      const Searcher searcher(needle, search);
      for (const size_t offset : offsets) {
        for (const size_t after : {size_t{0}, size_t{1}, size_t{31}, size_t{64}}) {
          const std::string text =
              FewLetters(offset, random) + std::string(planted) + FewLetters(after, random);
          ASSERT_EQ(FindAll(searcher, text), FindAllPlainly(text, needle))
              << "needle " << Quoted(needle) << " in " << Quoted(text);
          ASSERT_NE(searcher.Find(text), std::string_view::npos);
        }
      }
    }
    for (const auto& [needle, planted] : misses) {
      const Searcher searcher(needle, search);
      const std::string text = FewLetters(70, random) + std::string(planted) + FewLetters(70, random);
      EXPECT_EQ(searcher.Find(text), std::string_view::npos) << "needle " << Quoted(needle);
    }
  }
}

TEST(SearcherTest, ShortTextsAndEmptyNeedle) {
  for (const os::ProbeSearch search : os::ProbeSearches()) {
    EXPECT_EQ(Searcher("", search).Find(""), 0u);
    EXPECT_EQ(Searcher("", search).Find("abc"), 0u);
    EXPECT_EQ(Searcher("abc", search).Find("ab"), std::string_view::npos);
    EXPECT_EQ(Searcher("abc", search).Find("ABC"), 0u);
    EXPECT_EQ(Searcher("a", search).Find(""), std::string_view::npos);
  }
}

TEST(SearcherTest, AgreesWithAPlainSearchOnRandomInput) {
  std::mt19937 random(20261230);
  const auto below = [&](size_t limit) { return random() % limit; };
  // "@" and "`", "[" and "{", like the two high bytes, differ only in the bit that tells a letter's case.
  constexpr std::string_view kAlphabets[] = {"aA", "abAB@`", "senior tSENIORT", "xX[{\xC3\xE3\n"};
  size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string_view bytes = kAlphabets[below(std::size(kAlphabets))];
    std::string text(below(400), ' ');
    for (char& byte : text) byte = bytes[below(bytes.size())];
    // Half of the needles are taken from the text, in a case of their own.
    std::string needle(1 + below(text.empty() || below(2) == 0 ? 6 : 20), ' ');
    if (text.size() >= needle.size() && below(2) == 0) {
      needle = text.substr(below(text.size() - needle.size() + 1), needle.size());
      for (char& byte : needle) byte = below(2) == 0 ? ascii::ToUpper(byte) : ascii::ToLower(byte);
    } else {
      for (char& byte : needle) byte = bytes[below(bytes.size())];
    }
    const std::vector<size_t> expected = FindAllPlainly(text, needle);
    found += expected.size();
    for (const os::ProbeSearch search : os::ProbeSearches()) {
      ASSERT_EQ(FindAll(Searcher(needle, search), text), expected)
          << "round " << round << ", needle " << Quoted(needle) << ", text " << Quoted(text);
    }
  }
  EXPECT_GT(found, 10000u);
}

}  // namespace
}  // namespace qv::scanner
