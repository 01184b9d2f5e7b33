#pragma once

// Token-level rules that the reader and the writer share.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace qv::json::internal {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The number as a T, when it is written as an integer and fits.
template <class T>
std::optional<T> ToInteger(std::string_view number) {
  T value = 0;
  const char* end = number.data() + number.size();
  const auto parsed = std::from_chars(number.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

// The nearest double: zero for a number that is too small, nothing for one that is too large.
inline std::optional<double> ToDouble(std::string_view number) {
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc()) {
    return value;
  }
  if (number.find('-', 1) != std::string_view::npos) return 0.0;
  return std::nullopt;
}

}  // namespace qv::json::internal
