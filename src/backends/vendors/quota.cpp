/*
 * Recognises messages about rate limits and used-up quotas, and reads from them when the quota
 * returns. MatchQuota tests a line against a pattern, rejects JSON events that report no error,
 * and passes the text to ParseQuotaReset. That tries a Unix time, then a span such as "in 2
 * hours", then a calendar date or clock time. A moment is returned only if it lies after the given
 * now.
 */
#include "backends/vendors/quota.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "base/ascii.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zone.h"

namespace qv::vendors {
namespace {

namespace chrono = std::chrono;

constexpr std::string_view kTooManyRequests =
    R"((?i)\b429\b\W{0,3}too many requests)"
    R"(|(?:status(?:[ _-]?code)?|http(?:/[\d.]+)?|error|code)["']?\s*[:=]?\s*["']?429\b)";

constexpr std::string_view kQuotaWordings =
    "(?i)usage limit (?:was |has been )?(?:reached|exceeded)|hit your (?:usage )?limit"
    "|credit balance is too low|insufficient[_ ](?:quota|balance|credits?)|quota (?:exceeded|exhausted)"
    "|exceeded your (?:current )?quota|exhausted your (?:daily |monthly )?quota|out of credits";

// In calendar order, since MonthDayReset turns the index into the month's number. The names also
// form part of the pattern in CalendarReset.
constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

// For the few digits that the patterns below capture; 0 for a group that is absent.
int Number(std::string_view digits) { return static_cast<int>(ParseInt(digits).value_or(0)); }

// A moment equal to now is dropped as well.
std::optional<Time> IfAfter(Time moment, Time now) {
  return moment > now ? std::optional(moment) : std::nullopt;
}

std::optional<Time> EpochReset(std::string_view text, Time now) {
  static const Regex kEpoch(R"(limit reached\|(\d{9,11}))");
  const auto match = kEpoch.Find(text);
  return match ? IfAfter(FromUnixSeconds(ParseInt((*match)[1]).value_or(0)), now) : std::nullopt;
}

// The first letter decides. The patterns admit only days, hours, minutes and seconds, so 'm' is
// unambiguous and the default stands for seconds.
Duration UnitLength(std::string_view unit) {
  switch (ascii::ToLower(unit.front())) {
    case 'd':
      return 24h;
    case 'h':
      return 1h;
    case 'm':
      return 1min;
    default:
      return 1s;
  }
}

std::optional<Time> RelativeReset(std::string_view text, Time now) {
  // Takes the whole run of amounts, which kAmount then splits: "try again in 1h 30m" gives 3600 +
  // 1800 = 5400 seconds.
  static const Regex kRelative(R"((?i)(?:try again|resets?|retry) in ((?:\s*\d+\s*)"
                               R"((?:days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)\b[ ,and]*)+))");
  static const Regex kAmount(R"((?i)(\d+)\s*(days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)\b)");
  const auto match = kRelative.Find(text);
  if (!match) return std::nullopt;
  double seconds = 0;
  for (const RegexMatch& amount : kAmount.FindAll((*match)[1])) {
    seconds += ParseDouble(amount[1]).value_or(0) * Seconds(UnitLength(amount[2]));
  }
  // Capped at the time left before Time::max(), so that a huge number in the message does not
  // overflow the sum.
  return IfAfter(now + std::min(FromSeconds(seconds), Time::max() - now), now);
}

// Turns the wall-clock readings of one message into moments.
class WallClock {
 public:
  WallClock(std::string_view text, Time now) : now_(now) {
    static const Regex kZone(R"(\(([A-Za-z][A-Za-z0-9_+\-/ ]*[A-Za-z0-9])\))");
    // A message may name its zone in brackets, as in "(Europe/Berlin)". If the name cannot be
    // loaded, the reading is taken by this machine's clock.
    if (const auto match = kZone.Find(text)) zone_ = Zone::Load((*match)[1]).Optional();
  }

  // On this machine's calendar.
  chrono::year_month_day Today() const { return chrono::floor<chrono::days>(now_ + LocalOffset(now_)); }

  std::optional<Time> IfFuture(chrono::year_month_day date, chrono::minutes time_of_day) const {
    // Windows knows no local offset before 1970, and no zone is a whole year off.
    if (date.year() < Today().year() - chrono::years(1)) return std::nullopt;
    const Zone::Local reading = chrono::local_days(date) + time_of_day;
    return IfAfter(zone_ ? zone_->FromLocal(reading) : FromMachineClock(reading), now_);
  }

 private:
  // The second look is for a reading near a change of the offset.
  static Time FromMachineClock(Zone::Local reading) {
    const auto at_offset = [&](chrono::seconds offset) {
      return FromUnixSeconds((reading.time_since_epoch() - offset).count());
    };
    // Works from the inside out. With an offset of two hours, a reading of 09:00 is first taken as
    // 09:00 UTC; the offset there gives 07:00 UTC, and the offset at that moment gives the final
    // result.
    return at_offset(LocalOffset(at_offset(LocalOffset(at_offset(0s)))));
  }

  Time now_;
  std::optional<Zone> zone_;
};

std::optional<Time> DateTimeReset(const RegexMatch& match, const WallClock& clock) {
  const chrono::year_month_day date = chrono::year(Number(match[1])) / Number(match[2]) / Number(match[3]);
  const chrono::hours hour(Number(match[4]));
  const chrono::minutes minute(Number(match[5]));
  // The pattern checks only the number of digits, so 2025-02-30 or 25:00 gets this far and is
  // refused.
  if (!date.ok() || hour >= 24h || minute >= 1h) return std::nullopt;
  return clock.IfFuture(date, hour + minute);
}

std::optional<Time> MonthDayReset(const RegexMatch& match, const WallClock& clock) {
  const auto name = std::ranges::find_if(kMonths, [&](auto month) { return EqualFold(month, match[1]); });
  // The search cannot miss, as the pattern was built from the same names. March has index 2 and
  // becomes month 3.
  const chrono::month_day day = chrono::month(static_cast<unsigned>(name - kMonths) + 1) / Number(match[2]);
  if (!day.ok()) return std::nullopt;
  const chrono::year year = clock.Today().year();
  if (const auto this_year = clock.IfFuture(year / day, 0min)) return this_year;
  // A message from December that names January 1 means the coming year, as this year's date has
  // passed.
  return clock.IfFuture((year + chrono::years(1)) / day, 0min);
}

std::optional<Time> ClockTimeReset(const RegexMatch& match, const WallClock& clock) {
  // The remainder handles twelve: 12am gives 0, 12pm gives 0 + 12 and 3pm gives 3 + 12 = 15.
  // Absent minutes count as 0.
  const chrono::hours hour(Number(match[1]) % 12 + (EqualFold(match[3], "pm") ? 12 : 0));
  return clock.IfFuture(clock.Today(), hour + chrono::minutes(Number(match[2])));
}

// Only the first form that is found counts, even if its moment has passed.
std::optional<Time> CalendarReset(std::string_view text, Time now) {
  static const Regex kDateTime(R"((?i)resets?\s+(?:at\s+)?(\d{4})-(\d{2})-(\d{2})[ T](\d{1,2}):(\d{2}))");
  static const Regex kMonthDay(R"((?i)resets?\s+(?:on\s+)?(?:Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day,\s+()" +
                               Join(kMonths, "|") + R"()\s+(\d{1,2}))");
  static const Regex kClockTime(R"((?i)resets?\s+(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b)");
  const WallClock clock(text, now);
  if (const auto match = kDateTime.Find(text)) return DateTimeReset(*match, clock);
  if (const auto match = kMonthDay.Find(text)) return MonthDayReset(*match, clock);
  if (const auto match = kClockTime.Find(text)) return ClockTimeReset(*match, clock);
  return std::nullopt;
}

}  // namespace

Regex RateLimitPattern(std::string_view own) { return Regex(Join({kTooManyRequests, own}, "|")); }

Regex QuotaPattern(std::string_view own) { return Regex(Join({kQuotaWordings, own}, "|")); }

// Finds the words anywhere and in any case, so "turn.failed" counts as well as "Error".
bool IsErrorKind(std::string_view type) { return ContainsAnyOf(ToLower(type), {"error", "failed"}); }

std::optional<QuotaExhausted> MatchQuota(std::string_view line, const Regex& pattern,
                                         bool (*reports_error)(const JSONView& event), Time now) {
  if (!pattern.Matches(line)) return std::nullopt;
  // Plain text counts on its wording alone. A JSON event must also report an error, or a reply
  // that merely quotes such a message would be taken for an exhausted quota.
  if (const auto event = JSONView::Parse(line); event && !reports_error(*event)) return std::nullopt;
  // A match without a readable moment still counts as exhausted, only without a reset time.
  return QuotaExhausted{ParseQuotaReset(line, now)};
}

// A form that is missing, or whose moment has passed, gives way to the next one. The result is
// empty when none of the three yields a later moment.
std::optional<Time> ParseQuotaReset(std::string_view text, Time now) {
  if (const auto reset = EpochReset(text, now)) return reset;
  if (const auto reset = RelativeReset(text, now)) return reset;
  return CalendarReset(text, now);
}

}  // namespace qv::vendors
