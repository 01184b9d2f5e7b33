/*
 * Turns moments and durations into text and back, mostly through Abseil, whose range is wider than
 * that of `Time`, so that values outside can be clamped or refused. The RFC 3339 writers differ in
 * the seconds pattern they hand to `Stamp`, which ends in `FormatTime`. Reading goes the other
 * way, from a check of the shape to `ParseTime`.
 */
#include "base/time.h"

#include <cmath>
#include <ctime>

#include <absl/time/time.h>
#include <fmt/chrono.h>

#include "base/regex.h"
#include "base/text.h"

namespace qv {
namespace {

// `value` / `unit` as a decimal without trailing zeros. `unit` is a power of ten.
std::string Scaled(uint64_t value, Duration unit) {
  const auto scale = static_cast<uint64_t>(unit.count());
  // Whole values leave here, as the trimming below would turn them into "1." with a bare point.
  if (value % scale == 0) return std::to_string(value / scale);
  // Adding the scale keeps the leading zeros of the fraction: 1050 at scale 1000 gives "1050",
  // which loses its first digit to become "050" and then its last zero, for "1.05".
  const std::string padded = std::to_string(scale + value % scale);
  return fmt::format("{}.{}", value / scale, TrimRight(std::string_view(padded).substr(1), "0"));
}

std::string Stamp(Time time, std::string_view seconds_pattern, std::chrono::seconds offset) {
  return FormatTime(time, fmt::format("%Y-%m-%dT%H:%M:{}{}", seconds_pattern, offset == 0s ? "Z" : "%Ez"),
                    offset);
}

// `ToUnixNanos` clamps to the limits of a 64-bit count, so a moment in the year 1 becomes the
// earliest `Time`.
Time Saturated(absl::Time time) { return Time(Duration(absl::ToUnixNanos(time))); }

}  // namespace

std::string FormatRFC3339(Time time, std::chrono::seconds offset) { return Stamp(time, "%S", offset); }

std::string FormatRFC3339Milli(Time time, std::chrono::seconds offset) { return Stamp(time, "%E3S", offset); }

std::string FormatRFC3339Nano(Time time, std::chrono::seconds offset) { return Stamp(time, "%E*S", offset); }

std::string FormatISOMicro(Time time) { return FormatTime(time, "%Y-%m-%dT%H:%M:%E6S+00:00"); }

std::string FormatTime(Time time, std::string_view pattern, std::chrono::seconds offset) {
  return absl::FormatTime(std::string(pattern), absl::FromUnixNanos(time.time_since_epoch().count()),
                          absl::FixedTimeZone(static_cast<int>(offset.count())));
}

Result<Time> ParseRFC3339(std::string_view text) {
  // Abseil alone is more lenient: it skips white space around the text and takes
  // "infinite-future". The expression is compiled once, on the first call.
  static const Regex kShape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)");
  if (kShape.Matches(text)) {
    // The shape can fit a day that does not exist, such as 2026-02-30, so this may still fail. Its
    // error gives way to the one below.
    if (Result<Time> time = ParseTime(text, "%Y-%m-%dT%H:%M:%E*S%Ez")) return time;
  }
  return Errorf("{} is not an RFC 3339 time", Quoted(text));
}

Result<Time> ParseTime(std::string_view text, std::string_view pattern) {
  absl::Time time;
  const bool parsed = absl::ParseTime(std::string(pattern), std::string(text), &time, nullptr);
  // Abseil reads its infinities with success, and without this test they would be clamped into
  // ordinary moments.
  if (!parsed || time == absl::InfiniteFuture() || time == absl::InfinitePast()) {
    return Errorf("cannot read {} as a time", Quoted(text));
  }
  return Saturated(time);
}

std::chrono::seconds LocalOffset(Time time) {
  const int64_t unix_seconds = UnixSeconds(time);
  const std::tm local = fmt::localtime(static_cast<std::time_t>(unix_seconds));
  const absl::CivilSecond wall(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec);
  // The wall clock read as if it were UTC, less the true count, leaves the offset: 10:05 on the
  // wall at 09:05 UTC gives 3600.
  return std::chrono::seconds(wall - absl::CivilSecond(1970) - unix_seconds);
}

std::string FormatDuration(Duration duration) {
  if (duration == 0s) return "0s";
  const std::string_view sign = duration < 0s ? "-" : "";
  const auto bits = static_cast<uint64_t>(duration.count());
  // Negated as unsigned, because the magnitude of the lowest duration, 2^63, does not fit the
  // signed type.
  const uint64_t nanos = duration < 0s ? 0 - bits : bits;

  constexpr uint64_t kMinute = Duration(1min).count();
  if (nanos < 1'000) return fmt::format("{}{}ns", sign, nanos);
  if (nanos < 1'000'000) return fmt::format("{}{}µs", sign, Scaled(nanos, 1us));
  if (nanos < 1'000'000'000) return fmt::format("{}{}ms", sign, Scaled(nanos, 1ms));

  // For -90500ms the remainder is 30.5 seconds and there is one whole minute, which gives
  // "-1m30.5s".
  const std::string seconds = Scaled(nanos % kMinute, 1s);
  const uint64_t minutes = nanos / kMinute;
  if (minutes == 0) return fmt::format("{}{}s", sign, seconds);
  if (minutes < 60) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}h{}m{}s", sign, minutes / 60, minutes % 60, seconds);
}

Result<Duration> ParseDuration(std::string_view text) {
  absl::Duration parsed;
  // The micro sign and the Greek mu look alike but are two characters. `FormatDuration` writes the
  // first, and Abseil knows just "us".
  const bool valid = absl::ParseDuration(ReplaceEach(text, {{"µs", "us"}, {"μs", "us"}}), &parsed);
  // Also refuses "inf", which Abseil reads as an infinite duration.
  if (!valid || absl::AbsDuration(parsed) > absl::FromChrono(Duration::max())) {
    return Errorf("time: invalid duration {}", Quoted(text));
  }
  return absl::ToChronoNanoseconds(parsed);
}

Duration Round(Duration duration, Duration unit) {
  const Duration rest = duration % unit;
  // The rest has the sign of the duration. At a unit of 1s, 1500ms leaves 500, and twice that is
  // not below 1000, so it goes on to 2s; -1499ms leaves -499 and becomes -1s.
  if (std::chrono::abs(rest) * 2 < unit) return duration - rest;
  // Added in Abseil's type, so that a step past the largest duration is clamped instead of
  // overflowing.
  return absl::ToChronoNanoseconds(absl::FromChrono(duration - rest) +
                                   absl::FromChrono(rest < 0s ? -unit : unit));
}

Duration FromSeconds(double seconds) {
  // NaN has no nearest duration and gives zero, while values out of range, infinities included,
  // are clamped.
  return std::isnan(seconds) ? 0s : absl::ToChronoNanoseconds(absl::Seconds(seconds));
}

Time FromUnixSeconds(int64_t seconds) { return Saturated(absl::FromUnixSeconds(seconds)); }

Time FromUnixMillis(int64_t millis) { return Saturated(absl::FromUnixMillis(millis)); }

}  // namespace qv
