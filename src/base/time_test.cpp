/*
 * Checks the text forms of times and durations by writing a value and reading it back, along with
 * the limits where values are clamped or refused. The zone tests turn local clock times into
 * moments and compare them as UTC text, so they lean on the same formatting.
 */
#include "base/time.h"

#include <utility>

#include "base/zone.h"
#include "support/matchers.h"
#include "support/scoped_env.h"

namespace qv {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;

TEST(TimeTest, FormatsAndReadsBackEachForm) {
  const Time time = FromUnixMillis(1772355900250);
  EXPECT_EQ(FormatRFC3339(time), "2026-03-01T09:05:00Z");
  EXPECT_EQ(FormatRFC3339Milli(time, -(3h + 30min)), "2026-03-01T05:35:00.250-03:30");
  EXPECT_EQ(FormatRFC3339Nano(time), "2026-03-01T09:05:00.25Z");
  EXPECT_EQ(FormatRFC3339Nano(time - 250ms), "2026-03-01T09:05:00Z");
  EXPECT_EQ(FormatISOMicro(time), "2026-03-01T09:05:00.250000+00:00");
  EXPECT_THAT(ParseRFC3339("2026-03-01T05:35:00.25-03:30"), IsOkAnd(time));
  // The year 1 lies before the earliest moment that 64 bits of nanoseconds can hold, which is in
  // 1677.
  EXPECT_THAT(ParseRFC3339("0001-01-01T00:00:00Z"), IsOkAnd(Time::min()));
  for (const char* bad :
       {"", "2026-03-01", "2026-02-30T00:00:00Z", " 2026-03-01T09:05:00Z", "infinite-future"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, DurationsRoundTrip) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},     {7ns, "7ns"},   {1050ns, "1.05µs"},     {250ms, "250ms"},
      {1min, "1m0s"}, {1h, "1h0m0s"}, {-90500ms, "-1m30.5s"}, {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(FormatDuration(duration), text);
    EXPECT_THAT(ParseDuration(text), IsOkAnd(duration));
  }
  // In turn: empty, no unit, an unknown unit, Abseil's infinity, and more than the 2562047 hours
  // that fit.
  for (const char* bad : {"", "5", "1d", "inf", "9999999h"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(Round(1500ms, 1s), 2s);
  EXPECT_EQ(Round(-1499ms, 1s), -1s);
  EXPECT_EQ(FromSeconds(1e300), Duration::max());
}

TEST(ZoneTest, SkippedTimeMovesForwardAndRepeatedTimeComesFirst) {
  const Zone berlin = Must(Zone::Load("Europe/Berlin"));
  const auto at = [&](std::chrono::year_month_day day) {
    return berlin.FromLocal(std::chrono::local_days(day) + 2h + 30min);
  };
  // Clocks jump from 2:00 to 3:00 that night, so 2:30 does not exist; 01:30 UTC is 3:30 in summer
  // time.
  EXPECT_EQ(FormatRFC3339(at(2026y / 3 / 29)), "2026-03-29T01:30:00Z");
  // 2:30 comes twice that night, and 00:30 UTC is the earlier one, still two hours ahead of UTC.
  EXPECT_EQ(FormatRFC3339(at(2026y / 10 / 25)), "2026-10-25T00:30:00Z");
  // A date decades ahead must still get summer time.
  EXPECT_EQ(berlin.Offset(at(2050y / 7 / 1)), 2h);
  EXPECT_EQ(berlin.FromLocal(berlin.ToLocal(at(2026y / 1 / 1))), at(2026y / 1 / 1));
}

TEST(ZoneTest, OnlyEmbeddedNamesLoad) {
  // Points the lookup of zone files at a directory that is not there, so a load that succeeds did
  // not depend on one.
  const test::ScopedEnv no_zone_files("TZDIR", "/missing");
  EXPECT_OK(Zone::Load("Asia/Kathmandu"));
  EXPECT_OK(Zone::Load("UTC"));
  EXPECT_THAT(Zone::Load("/etc/localtime"), FailsWith("unknown time zone /etc/localtime"));
}

}  // namespace
}  // namespace qv
