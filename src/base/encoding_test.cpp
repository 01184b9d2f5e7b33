/*
 * Checks Base64 in its four variants and hexadecimal, in both directions, with most of the weight
 * on malformed text that decoding must refuse.
 */
#include "base/encoding.h"

#include "support/matchers.h"

namespace qv {
namespace {

using test::FailsWith;
using test::IsOkAnd;

TEST(EncodingTest, Base64RoundTripsInEveryVariant) {
  // The bytes FB FF split into the values 62, 63 and 60. The first two are the digits in which the
  // alphabets differ, and the missing third byte brings out the padding.
  const struct {
    Base64 Variant;
    std::string_view Bytes, Text;
  } cases[] = {
      {Base64::kStandard, "", ""},
      {Base64::kStandard, "f", "Zg=="},
      {Base64::kStandard, "foobar", "Zm9vYmFy"},
      {Base64::kStandard, "\xFB\xFF", "+/8="},
      {Base64::kRawStandard, "\xFB\xFF", "+/8"},
      {Base64::kURL, "\xFB\xFF", "-_8="},
      {Base64::kRawURL, "\xFB\xFF", "-_8"},
  };
  for (const auto& [variant, bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes, variant), text);
    EXPECT_THAT(Base64Decode(text, variant), IsOkAnd(bytes));
  }
}

TEST(EncodingTest, Base64SkipsLineEndsAndNothingElse) {
  // Line ends are allowed even between the padding signs.
  EXPECT_THAT(Base64Decode("Zm9v\r\nYg=\n=\n"), IsOkAnd("foob"));
  EXPECT_THAT(Base64Decode("Zm9v Yg=="), FailsWith("illegal base64 data at input byte 4"));
  // Too little padding, too much, padding too early, text after it, and digits of the other
  // alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "=", "Zg==Zg==", "Zg=g", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(Base64Decode("Zg==", Base64::kRawURL));
  // Four digits make three bytes, and the lone fifth can't make another.
  EXPECT_FALSE(Base64Decode("Zm9vY", Base64::kRawURL));
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode("\x01\xAB"), "01ab");
  EXPECT_THAT(HexDecode("01aB"), IsOkAnd("\x01\xAB"));
  EXPECT_FALSE(HexDecode("012"));
  EXPECT_FALSE(HexDecode("0g"));
}

}  // namespace
}  // namespace qv
