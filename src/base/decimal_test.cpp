/*
 * Checks parsing, printing, arithmetic and rounding of decimals, mostly by their printed text,
 * since equality ignores the scale and would miss a lost or added zero.
 */
#include "base/decimal.h"

#include <string_view>

#include "support/matchers.h"

namespace qv {
namespace {

Decimal D(std::string_view text) { return test::Must(Decimal::Parse(text)); }

TEST(DecimalTest, KeepsItsScaleAndRefusesOtherText) {
  for (const char* text : {"1.50", "0.0000", "-0.007", "500", "123456789012345678901234567890.1"}) {
    EXPECT_EQ(D(text).String(), text);
  }
  EXPECT_EQ(D("1.5e3").String(), "1500");
  EXPECT_EQ(D("+.25E-2").String(), "0.0025");
  // Zero keeps its scale but loses its sign.
  EXPECT_EQ(D("-0.0").String(), "0.0");
  EXPECT_EQ(D("100.500").Trimmed().String(), "100.5");
  // The last exponent fits an int and is refused only by the limit on its size.
  for (const char* text : {"", ".", "-", "1.2.3", "1e", "NaN", " 1", "--1", "1e999999999"}) {
    EXPECT_FALSE(Decimal::Parse(text)) << text;
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ((Decimal::FromDouble(0.1) + Decimal::FromDouble(0.2)).String(), "0.3");
  EXPECT_EQ((D("99.99") + D("0.010")).String(), "100.000");
  EXPECT_EQ((D("1") - D("100.01")).String(), "-99.01");
  EXPECT_EQ((Decimal() - D("-0.5")).String(), "0.5");
  EXPECT_EQ((D("1.50") * Decimal(8, 1)).String(), "1.200");
  EXPECT_EQ((D("-999") * D("99.9")).String(), "-99800.1");
  EXPECT_EQ(D("1.20"), D("1.2"));
  EXPECT_LT(D("-2"), D("-1.99"));
  // The double is formatted with an exponent, so this also covers tiny values passing through
  // `Parse`.
  EXPECT_LT(Decimal(), Decimal::FromDouble(1e-300));
  EXPECT_EQ(D("0.42").ToDouble(), 0.42);
}

TEST(DecimalTest, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(D("0.42").Fixed(4), "0.4200");
  EXPECT_EQ(D("0.00005").Fixed(4), "0.0001");
  // Only the first dropped digit, 4, decides; the 9 behind it doesn't round it up first.
  EXPECT_EQ(D("-0.000049").Fixed(4), "0.0000");
  // The carry runs through all kept digits and adds one: 999 becomes 1000.
  EXPECT_EQ(D("-9.995").Fixed(2), "-10.00");
  EXPECT_EQ(D("2.5").Fixed(0), "3");
}

}  // namespace
}  // namespace qv
