/*
 * Checks which label wins, how neighbouring values merge, which variants of a value are hidden and
 * when the generation moves. Most tests use the free functions and thus the active service, while
 * the comparison with a plain search has a Redactor of its own. Where FieldsAre is given a text
 * and a number, the number counts the values found, not the placeholders shown.
 */
#include "vault/redactor.h"

#include <algorithm>
#include <random>
#include <string>

#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/thread_group.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

TEST(RedactorTest, KeepsNothingBeforeInit) {
  // Eleven bytes are enough to be hidden, so the text stays visible only because nothing is kept
  // yet.
  Register({"long-enough"});
  EXPECT_THAT(Redact("long-enough"), FieldsAre("long-enough", 0));
}

// What a cache of redacted text keys on: equal generations hide alike.
TEST(RedactorTest, TheGenerationChangesWithWhatIsHiddenAndOnlyThen) {
  const uint64_t before_init = RedactionGeneration();
  EXPECT_EQ(RedactionGeneration(), before_init);

  test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  const uint64_t first = RedactionGeneration();
  EXPECT_NE(first, before_init);
  EXPECT_EQ(RedactionGeneration(), first);
  // The same value at the same rank changes no label, so no new dictionary is made.
  secrets.Add("global/TOKEN", "s3cr3t-value");
  EXPECT_EQ(RedactionGeneration(), first);
  secrets.Add("global/OTHER", "an0ther-value");
  EXPECT_NE(RedactionGeneration(), first);
}

TEST(RedactorTest, TheMostTellingPlaceholderWins) {
  test::ScopedSecrets secrets;
  // Without its spaces the first value has seven bytes, one too few to be hidden.
  Register({"  seven77  ", "value-aa", "value-bb", "value-cc"});
  RegisterNamed(" B ", "value-bb");
  RegisterNamed("C", "value-cc");
  secrets.Add("global/C", "value-cc");
  // Neither of these two replaces "[global/C]": a second reference only equals its rank, and a
  // name ranks lower.
  secrets.Add("global/LATER", "value-cc");
  RegisterNamed("LATER", "value-cc");
  const std::string text = "  seven77  value-aa value-bb value-cc";

  EXPECT_THAT(Redact(text), FieldsAre("  seven77  [vault:secret] [B:secret] [global/C]", 3));
  EXPECT_THAT(
      RedactWhere(text, [](std::string_view placeholder) { return placeholder.starts_with("[global/"); }),
      FieldsAre("  seven77  value-aa value-bb [global/C]", 1));
}

TEST(RedactorTest, MergesNeighboursUnderTheLongestValue) {
  test::ScopedSecrets secrets({{"b", "bbbbbbb1"}, {"a", "aaaaaaa1"}, {"long", "(aaaaaaa1-x)"}});
  // Both values have eight bytes, so length does not decide the name, nor does their order in the
  // text.
  EXPECT_THAT(Redact(std::string("bbbbbbb1aaaaaaa1.")), FieldsAre("[a].", 2));
  // The long value covers bytes 1 to 13 and contains a's value, hence the count of 2. The space at
  // 13 keeps b's range separate.
  EXPECT_THAT(FindMatches(".(aaaaaaa1-x) bbbbbbb1"),
              ElementsAre(FieldsAre(1, 13, "[long]", 2), FieldsAre(14, 22, "[b]", 1)));
  EXPECT_EQ(LongestValue(), 12u);
}

TEST(RedactorTest, HidesAMultiLineValueLineByLine) {
  const std::string key = "first line\r\n  second line\nshort\n";
  test::ScopedSecrets secrets({{"global/KEY", key}});
  // The whole value and its two longer lines are all found here, and merge into one placeholder.
  EXPECT_EQ(Redact("<" + key + ">").Text, "<[global/KEY]>");
  EXPECT_EQ(Redact("1: first line, 2: second line, short").Text, "1: [global/KEY], 2: [global/KEY], short");
}

TEST(RedactorTest, HidesAValueInsideJSON) {
  test::ScopedSecrets secrets({{"t", "a\"b\\c&d\te"}});
  EXPECT_THAT(Redact(R"(["a\"b\\c&d\te", "a\"b\\c\u0026d\te"])"), FieldsAre(R"(["[t]", "[t]"])", 2));
}

TEST(RedactorTest, AgreesWithAPlainSearch) {
  std::mt19937 random(1);
  const auto noise = [&](size_t size) {
    std::string text(size, 'a');
    // With only two different bytes, values often recur and overlap. The byte \xff is negative
    // where char is signed, which a table lookup by byte must cope with.
    for (char& c : text) c = "a\xff"[random() % 2];
    return text;
  };
  for (int round = 0; round < 50; ++round) {
    Redactor redactor;
    const std::string text = noise(500);
    std::string expected = text;
    int64_t count = 0;
    // Two equal values would be counted twice by the plain search but registered only once.
    for (const std::string& value :
         Unique<std::string>({noise(8), noise(8), noise(9), noise(10), noise(12)})) {
      redactor.RegisterNamed("", value);
      // Searches the untouched text and advances by one byte, so overlapping occurrences count as
      // well.
      for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1), ++count) {
        expected.replace(at, value.size(), value.size(), '#');
      }
    }
    std::string actual = text;
    for (const Match& match : redactor.FindMatches(text)) {
      std::fill(actual.begin() + match.Begin, actual.begin() + match.End, '#');
      // Takes off what the redactor counted, so agreement leaves zero.
      count -= match.Count;
    }
    ASSERT_EQ(actual, expected);
    ASSERT_EQ(count, 0);
  }
}

TEST(RedactorTest, LosesNoValueWhileTheServiceIsReplaced) {
  test::ScopedSecrets secrets;
  ThreadGroup threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.Spawn([thread] {
      for (int i = 0; i < 25; ++i) {
        // The final dot keeps one value from being the beginning of another, as value-0-1 would be
        // of value-0-12.
        const std::string value = fmt::format("value-{}-{}.", thread, i);
        const auto old_service = Active();
        Init(nullptr, nullptr, "", {});
        // Registers with the service fetched before Init, which is no longer the active one, yet
        // the value must be hidden by whichever is active now.
        old_service->GetRedactor().RegisterNamed("", value);
        EXPECT_EQ(Redact(value).Text, "[vault:secret]");
      }
    });
  }
}

TEST(RedactorTest, HidesTheEncodedForms) {
  // Its standard Base64 holds "+" and "/", and its 13 bytes need padding, so all seven forms
  // differ.
  const std::string value = "se>>>cret???1";
  const std::string text = Join({value, Base64Encode(value), Base64Encode(value, Base64::kRawStandard),
                                 Base64Encode(value, Base64::kURL), Base64Encode(value, Base64::kRawURL),
                                 HexEncode(value), ToUpper(HexEncode(value))},
                                " ");
  EXPECT_THAT(RedactEncodings(text, value, "#"), FieldsAre("# # # # # # #", 7));
  EXPECT_THAT(RedactEncodings("seven77", "seven77", "#"), FieldsAre("seven77", 0));
}

}  // namespace
}  // namespace qv::vault
