#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/regex.h"
#include "base/result.h"

namespace qv {

template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  if (!result) {
    *out << "error \"" << result.error() << '"';
  } else if constexpr (std::is_void_v<T>) {
    *out << "ok";
  } else {
    *out << ::testing::PrintToString(*result);
  }
}

namespace test {

MATCHER(IsOk, "") { return arg.has_value(); }

// The whole text matches `pattern`, read alike on every system; the test framework's own regular
// expressions on Windows know no classes, groups or counts.
MATCHER_P(MatchesPattern, pattern, "matches the pattern " + ::testing::PrintToString(std::string(pattern))) {
  return Regex("\\A(?:" + std::string(pattern) + ")\\z").Matches(arg);
}

MATCHER_P(IsOkAnd, value, "") {
  return arg.has_value() && ::testing::ExplainMatchResult(value, *arg, result_listener);
}

// Takes the whole message, or a matcher for it.
MATCHER_P(FailsWith, message, "") {
  return !arg.has_value() && ::testing::ExplainMatchResult(message, arg.error().Message(), result_listener);
}

inline auto FailsAs(const ErrorKind& kind) {
  return ::testing::ResultOf(
      "is of kind \"" + std::string(kind.Message()) + '"',
      [&kind](const auto& result) { return result.Is(kind); }, true);
}

// The value of a step that the test depends on. A failure ends the test, also from inside a fixture.
template <class T>
T Must(Result<T> result, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!result) throw std::runtime_error(fmt::format("{}:{}: {}", file, line, result.error()));
  return internal::TakeValue(std::move(result));
}

}  // namespace test
}  // namespace qv

#define EXPECT_OK(...) EXPECT_THAT((__VA_ARGS__), ::qv::test::IsOk())
#define ASSERT_OK(...) ASSERT_THAT((__VA_ARGS__), ::qv::test::IsOk())
