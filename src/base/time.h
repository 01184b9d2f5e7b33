#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

// An `offset` below is that of the zone to print in, east of UTC. Zero prints as "Z".

// "2026-03-01T09:05:00Z"
std::string FormatRFC3339(Time time, std::chrono::seconds offset = {});

// "2026-03-01T09:05:00.250Z": always three fractional digits.
std::string FormatRFC3339Milli(Time time, std::chrono::seconds offset = {});

// "2026-03-01T09:05:00.25Z": up to nine fractional digits, without trailing zeros. The form of stored JSON.
std::string FormatRFC3339Nano(Time time, std::chrono::seconds offset = {});

// "2026-03-01T09:05:00.250000+00:00": UTC with six fractional digits.
std::string FormatISOMicro(Time time);

// Formats by a strftime pattern, in English: FormatTime(t, "%Y%m%d-%H%M%S").
std::string FormatTime(Time time, std::string_view pattern, std::chrono::seconds offset = {});

// Reads a date, "T", a time with or without a fraction, and "Z" or an offset. A moment outside the range of
// Time becomes the nearest one inside it.
Result<Time> ParseRFC3339(std::string_view text);

// Reads by a strptime pattern ("%E*S" takes seconds with a fraction, "%Ez" an offset). UTC unless it says.
Result<Time> ParseTime(std::string_view text, std::string_view pattern);

// The offset of this machine's zone at `time`.
std::chrono::seconds LocalOffset(Time time);

// "1h0m0s", "1m30.5s", "250ms", "0s".
std::string FormatDuration(Duration duration);

// Reads a signed run of numbers with the units ns, us, µs, ms, s, m and h, or "0".
Result<Duration> ParseDuration(std::string_view text);

// To the nearest multiple of `unit`, halves away from zero.
Duration Round(Duration duration, Duration unit);

constexpr double Seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }
constexpr int64_t Millis(Duration duration) { return duration / 1ms; }

// Saturates instead of overflowing, so it is safe for numbers from outside.
Duration FromSeconds(double seconds);

constexpr int64_t UnixSeconds(Time time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}
constexpr int64_t UnixMillis(Time time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// These saturate too.
Time FromUnixSeconds(int64_t seconds);
Time FromUnixMillis(int64_t millis);

}  // namespace qv
