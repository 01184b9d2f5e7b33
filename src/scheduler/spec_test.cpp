/*
 * Drives Parse and ParseSchedule with tables of expressions and compares the descriptions, error
 * texts and fire times that come back. The fire times are computed in Europe/Berlin but written in
 * UTC, so a local hour shifts by one or two.
 */
#include "scheduler/spec.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "support/matchers.h"

namespace qv::scheduler {
namespace {

using test::Must;
using Pair = std::pair<std::string_view, std::string_view>;

Time At(std::string_view text) { return Must(ParseRFC3339(text)); }

TEST(SpecTest, DescribesWhatItParsed) {
  // An interval is described in its largest whole unit: 120 minutes become 2 hours, while 90 stay
  // minutes. Intervals name no zone; the other forms do.
  const Pair cases[] = {
      {"@midnight", "daily at 00:00 UTC"},
      {"@hourly", "every hour"},
      {"@weekly", "weekly on Mon at 00:00 UTC"},
      {" Every \t90 Minutes ", "every 90 minutes"},
      {"every 120m", "every 2 hours"},
      {"every 1d", "every day at 00:00 UTC"},
      {"every 2 days at 7:30", "every 2 days at 07:30 UTC"},
      {"23:59", "daily at 23:59 UTC"},
      {"mon, wed , fri - sat 18:00", "Mon, Wed, Fri-Sat at 18:00 UTC"},
  };
  for (const auto& [expression, text] : cases) {
    EXPECT_EQ(Must(ParseSchedule(expression, " ")).Describe(), text);
  }
}

TEST(SpecTest, SaysWhatIsWrong) {
  // 2562048 is one hour above the limit, and the twenty-digit count does not even fit an int64_t,
  // yet both must be reported as too large.
  const Pair cases[] = {
      {" ", "empty expression"},
      {"every 0m", "minutes must be at least 1"},
      {"every 2562048h", "hours must be at most 2562047"},
      {"every 99999999999999999999m", "minutes must be at most 153722867"},
      {"Every 366d", "days must be between 1 and 365"},
      {"every 5 hrs", "unrecognised interval (use m, h or d)"},
      {"9:5", "time must be HH:MM (00:00-23:59)"},
      {"mon 24:00", "time must be HH:MM (00:00-23:59)"},
      {"weekdays,sat 10:00", "unknown day \"weekdays\""},
      {"mon-xyz 10:00", "unknown day range \"mon-xyz\""},
      {"0 9 * * *", "unrecognised expression"},
  };
  for (const auto& [expression, reason] : cases) {
    const std::string start =
        fmt::format("invalid schedule {}: {}; accepted forms: ", Quoted(expression), reason);
    EXPECT_THAT(Parse(expression), test::FailsWith(::testing::StartsWith(start)));
  }
}

TEST(SpecTest, FindsTheNextFireInTheZone) {
  // In the first row `After` is exactly 09:00 in Berlin, so the next fire has to be a day later.
  // The "fri-mon" row starts on a Saturday and needs the wrapped range to reach Sunday. The last
  // interval would run past the end of a 64-bit nanosecond clock, and the expected time is that
  // clock's last whole second.
  const struct {
    std::string_view Expression, After, Next;
  } cases[] = {
      {"09:00", "2026-03-02T08:00:00Z", "2026-03-03T08:00:00Z"},
      {"00:45", "2026-03-02T23:30:00Z", "2026-03-02T23:45:00Z"},
      {"every 3d at 10:00", "2026-03-30T08:00:00Z", "2026-04-02T08:00:00Z"},
      {"@weekly", "2026-03-02T08:00:00Z", "2026-03-08T23:00:00Z"},
      {"weekdays 09:00", "2026-03-06T08:00:00Z", "2026-03-09T08:00:00Z"},
      {"weekends 09:00", "2026-03-02T07:00:00Z", "2026-03-07T08:00:00Z"},
      {"fri-mon 09:00", "2026-03-07T08:00:00Z", "2026-03-08T08:00:00Z"},
      {"02:30", "2026-03-28T12:00:00Z", "2026-03-29T01:30:00Z"},  // Skipped, so at 03:30.
      {"02:30", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},  // Repeated: the first time,
      {"02:30", "2026-10-25T00:30:01Z", "2026-10-26T01:30:00Z"},  // and not the second.
      {"every 2562047h", "2026-03-02T08:00:00Z", "2262-04-11T23:47:16Z"},
  };
  for (const auto& [expression, after, next] : cases) {
    EXPECT_EQ(FormatRFC3339(Must(ParseSchedule(expression, "Europe/Berlin")).Next(At(after))), next)
        << expression;
  }
}

TEST(SpecTest, OnlyADayCountKeepsItsRhythmAcrossRestarts) {
  const Time now = At("2026-03-12T12:00:00Z");
  const Schedule counted = Must(ParseSchedule("every 3d at 10:00", ""));
  // The last run was on March 11 at 10:00, and three days later is March 14 at 10:00, 46 hours
  // from now.
  EXPECT_EQ(counted.FirstFire(now - 26h, now - 240h, now), now + 46h);
  // Created ten days ago and never run, so a fire was missed and is due at once.
  EXPECT_EQ(counted.FirstFire(std::nullopt, now - 240h, now), now);
  // A daily time ignores the old run and waits for the next 10:00.
  EXPECT_EQ(Must(ParseSchedule("10:00", "")).FirstFire(now - 240h, std::nullopt, now), now + 22h);
}

}  // namespace
}  // namespace qv::scheduler
