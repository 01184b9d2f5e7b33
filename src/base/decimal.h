#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/result.h"

namespace qv {

// An exact decimal number of any size, for money. It keeps its scale, so 1.50 prints as "1.50" although it
// equals 1.5. A sum has the larger scale of its terms, a product the sum of the scales.
class Decimal {
 public:
  Decimal() = default;

  // `units` × 10^-scale: Decimal(150, 2) is 1.50.
  explicit Decimal(int64_t units, int scale = 0);

  // Reads an optional sign, digits with an optional point, and an optional exponent.
  static Result<Decimal> Parse(std::string_view text);

  // The shortest decimal that reads back as `value`. Zero for what is not finite.
  static Decimal FromDouble(double value);

  bool IsZero() const { return digits_.empty(); }
  int Sign() const { return IsZero() ? 0 : negative_ ? -1 : 1; }

  // With exactly `places` digits after the point; halves go away from zero.
  Decimal Round(int places) const;

  // The same number without trailing zeros after the point.
  Decimal Trimmed() const;

  // Plain notation with the number's own scale. This is also what "{}" prints.
  std::string String() const;
  std::string Fixed(int places) const { return Round(places).String(); }
  double ToDouble() const;

  Decimal operator-() const;
  Decimal operator+(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const { return *this + -other; }
  Decimal operator*(const Decimal& other) const;
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }

  std::weak_ordering operator<=>(const Decimal& other) const { return (*this - other).Sign() <=> 0; }
  bool operator==(const Decimal& other) const { return (*this - other).IsZero(); }

 private:
  static Decimal Make(bool negative, std::string digits, int scale);
  std::string DigitsAt(int scale) const;

  bool negative_ = false;
  std::string digits_;  // Without leading zeros, so empty for zero.
  int scale_ = 0;       // Never negative.
};

std::ostream& operator<<(std::ostream& out, const Decimal& number);

}  // namespace qv

template <>
struct fmt::formatter<qv::Decimal> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }
  auto format(const qv::Decimal& number, format_context& context) const {
    return fmt::format_to(context.out(), "{}", number.String());
  }
};
