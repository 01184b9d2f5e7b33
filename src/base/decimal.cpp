/*
 * Does decimal arithmetic on strings of digits, with the sign and the scale kept apart. Results
 * are built through `Make`, which restores the invariants the other methods lean on: no leading
 * zeros, no negative zero and no negative scale. Addition, subtraction, multiplication and
 * rounding all come down to `AddMultiple`, after the operands are brought to a common scale where
 * that matters.
 */
#include "base/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>

#include "base/ascii.h"

namespace qv {
namespace {

// Far beyond any amount, and keeps "1e2000000000" from becoming two gigabytes of zeros.
constexpr int kMaxExponent = 10'000;

// The digit that counts 10^place.
int DigitAt(std::string_view digits, size_t place) {
  // Places beyond the first digit read as 0, so operands of different lengths need no padding.
  return place < digits.size() ? digits[digits.size() - 1 - place] - '0' : 0;
}

// a + factor × b, which must not be negative. The result may have leading zeros.
std::string AddMultiple(std::string_view a, std::string_view b, int factor) {
  // One extra column is enough for factors up to 9, since a + 9b stays below ten times the next
  // power of ten.
  std::string sum(std::max(a.size(), b.size()) + 1, '0');
  int carry = 0;
  for (size_t place = 0; place < sum.size(); ++place) {
    const int column = DigitAt(a, place) + factor * DigitAt(b, place) + carry;
    // With factor -1 a column lies between -10 and 9, so a borrow is never more than 1. For 100 -
    // 1 the last column is -1, which gives the digit 9 and carries -1. A borrow left after the
    // first column would be lost, hence the rule that the result is not negative.
    carry = column < 0 ? -1 : column / 10;
    sum[sum.size() - 1 - place] = static_cast<char>('0' + column - 10 * carry);
  }
  return sum;
}

std::string_view WithoutSign(std::string_view text) {
  return text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
}

std::optional<int> ParseExponent(std::string_view text) {
  const std::string_view digits = WithoutSign(text);
  int value = 0;
  // The digit check also stops a second sign, as in "1e--5", which `from_chars` would otherwise
  // read as -5.
  if (!ascii::IsDigits(digits) ||
      std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc() ||
      value > kMaxExponent) {
    return std::nullopt;
  }
  return text.starts_with('-') ? -value : value;
}

}  // namespace

// The sign is cut from the text instead of negating `units`, because the smallest int64_t has no
// positive counterpart.
Decimal::Decimal(int64_t units, int scale)
    : Decimal(Make(units < 0, std::string(WithoutSign(std::to_string(units))), scale)) {}

Decimal Decimal::Make(bool negative, std::string digits, int scale) {
  // A negative scale becomes zeros: 15 at scale -2 is "1500" at scale 0. Doing this before the
  // erase lets a zero still end up empty.
  if (scale < 0) digits.append(-scale, '0');
  digits.erase(0, digits.find_first_not_of('0'));
  Decimal number;
  number.negative_ = negative && !digits.empty();
  number.digits_ = std::move(digits);
  number.scale_ = std::max(scale, 0);
  return number;
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  const std::optional<int> exponent = e == std::string_view::npos ? 0 : ParseExponent(text.substr(e + 1));
  std::string digits(WithoutSign(text.substr(0, e)));
  int scale = 0;
  if (const size_t point = digits.find('.'); point != std::string::npos) {
    digits.erase(point, 1);
    // With the point gone, what lies behind its position is the fraction. "1.5e3" gives "15" with
    // scale 1 - 3 = -2, hence 1500. A second point stays in the text and fails the digit check.
    scale = static_cast<int>(digits.size() - point);
  }
  if (!exponent || !ascii::IsDigits(digits)) return Errorf("can't convert {} to decimal", text);
  return Make(text.starts_with('-'), std::move(digits), scale - *exponent);
}

Decimal Decimal::FromDouble(double value) {
  // The exponent of a finite double is far within `kMaxExponent`, so the parse can't fail.
  return std::isfinite(value) ? *Parse(fmt::format("{}", value)) : Decimal();
}

std::string Decimal::DigitsAt(int scale) const {
  // `scale` must not be below `scale_`, or the count would wrap to a huge size. Zero stays empty
  // so that lengths remain comparable.
  return IsZero() ? std::string() : digits_ + std::string(scale - scale_, '0');
}

Decimal Decimal::Round(int places) const {
  if (places >= scale_) return Make(negative_, DigitsAt(places), places);
  const size_t dropped = scale_ - places;
  // More digits may be dropped than exist. 0.00005 at 4 places keeps "", and the dropped 5 raises
  // that to 1, giving 0.0001.
  std::string kept = digits_.substr(0, digits_.size() - std::min(dropped, digits_.size()));
  if (DigitAt(digits_, dropped - 1) >= 5) kept = AddMultiple(kept, "1", 1);
  return Make(negative_, std::move(kept), places);
}

Decimal Decimal::Trimmed() const {
  int zeros = 0;
  while (zeros < scale_ && DigitAt(digits_, zeros) == 0) ++zeros;
  // The dropped digits are all zeros, so this never rounds up.
  return Round(scale_ - zeros);
}

std::string Decimal::String() const {
  // Padding to one digit more than the scale leaves a digit before the point: "7" at scale 3
  // becomes "0007", then "0.007".
  std::string text = fmt::format("{}{:0>{}}", negative_ ? "-" : "", digits_, scale_ + 1);
  if (scale_ > 0) text.insert(text.size() - scale_, ".");
  return text;
}

double Decimal::ToDouble() const {
  const std::string text = String();
  double value = 0;
  const bool in_range = std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
  // `from_chars` reports overflow and underflow alike. More digits than the scale means a
  // magnitude of at least 1, so it was overflow; otherwise `value` is still 0.
  if (!in_range && std::cmp_greater(digits_.size(), scale_)) {
    return Sign() * std::numeric_limits<double>::infinity();
  }
  return value;
}

Decimal Decimal::operator-() const { return Make(!negative_, digits_, scale_); }

Decimal Decimal::operator+(const Decimal& other) const {
  const int scale = std::max(scale_, other.scale_);
  const std::string a = DigitsAt(scale);
  const std::string b = other.DigitsAt(scale);
  const int factor = negative_ == other.negative_ ? 1 : -1;
  // Without leading zeros the longer text is the larger number, and equal lengths compare as text.
  // The smaller is then subtracted from the larger, whose sign wins: 1 - 100.01 is 10001 - 100 =
  // 9901, negative, at scale 2.
  const bool a_is_smaller = a.size() != b.size() ? a.size() < b.size() : a < b;
  return a_is_smaller ? Make(other.negative_, AddMultiple(b, a, factor), scale)
                      : Make(negative_, AddMultiple(a, b, factor), scale);
}

Decimal Decimal::operator*(const Decimal& other) const {
  std::string product;
  // Long multiplication from the first digit on; the appended '0' multiplies by ten. For 12 × 34
  // the product goes 36, then 360 + 48 = 408.
  for (const char digit : other.digits_) product = AddMultiple(product + '0', digits_, digit - '0');
  return Make(negative_ != other.negative_, std::move(product), scale_ + other.scale_);
}

std::ostream& operator<<(std::ostream& out, const Decimal& number) { return out << number.String(); }

}  // namespace qv
