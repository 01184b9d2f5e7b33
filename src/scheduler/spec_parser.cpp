/*
 * Turns schedule text into a Spec in two stages. Parse lowers the case and collapses blanks, then
 * ParseNormalized tries the forms in a fixed order and hands the captured pieces to a helper for
 * intervals, day counts, day lists or clock times. The helpers return short reasons that TRY
 * passes up unchanged, and Parse alone adds the quoted expression and the accepted forms. No zone
 * and no current time are involved.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "scheduler/spec.h"

namespace qv::scheduler {
namespace {

using enum Spec::Form;

constexpr std::string_view kAcceptedForms =
    "accepted forms: @hourly, @daily, @midnight, @weekly, every <N>m, every <N>h, every <N>d [at HH:MM] "
    "(1-365), HH:MM, <days> HH:MM (days: mon,tue,wed,thu,fri,sat,sun, a range like mon-fri, weekdays, "
    "weekends)";

// The position of a name is its bit number in Spec::Weekdays, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The hour may have one digit but the minute needs two: "7:30" gives 450 minutes and "9:5" fails.
// Both captures hold at most two digits, so the ParseInt results can be dereferenced.
Result<std::chrono::minutes> ParseClock(std::string_view text) {
  static const Regex kClock(R"(^([01]?\d|2[0-3]):([0-5]\d)$)");
  const auto match = kClock.Find(text);
  if (!match) return Error("time must be HH:MM (00:00-23:59)");
  return std::chrono::minutes(*ParseInt((*match)[1]) * 60 + *ParseInt((*match)[2]));
}

Result<Spec> ParseInterval(std::string_view digits, Duration unit, std::string_view units) {
  // The largest count whose product with `unit` still fits a Duration, so the multiplication below
  // cannot overflow. For hours it is 2562047.
  const int64_t most = Duration::max() / unit;
  // Digits too long for an int64_t become INT64_MAX and so get the "at most" message.
  const int64_t count = ParseInt(digits).value_or(INT64_MAX);
  if (count < 1) return Errorf("{} must be at least 1", units);
  if (count > most) return Errorf("{} must be at most {}", units, most);
  return Spec{.Kind = kInterval, .Interval = count * unit};
}

Result<Spec> ParseDayInterval(std::string_view digits, std::string_view clock) {
  // Here an unreadable count becomes 0, because one message covers both ends of the range.
  const int64_t count = ParseInt(digits).value_or(0);
  if (count < 1 || count > 365) return Error("days must be between 1 and 365");
  const std::chrono::minutes time = TRY(ParseClock(clock));
  return Spec{.Kind = kEveryNDays, .Days = std::chrono::days(count), .TimeOfDay = time};
}

std::optional<size_t> DayIndex(std::string_view name) {
  const auto found =
      std::ranges::find_if(kDayNames, [&](std::string_view day) { return EqualFold(day, name); });
  if (found == kDayNames.end()) return std::nullopt;
  return found - kDayNames.begin();
}

Result<Spec> ParseDayList(std::string_view list) {
  // Bits 1 to 5 are Monday to Friday; bits 0 and 6 below are the weekend. Both words count only as
  // the whole list, so "weekdays,sat" fails in the loop as an unknown day.
  if (list == "weekdays") return Spec{.Kind = kWeekdays, .Weekdays = 0b0111110, .DaysText = "weekdays"};
  if (list == "weekends") return Spec{.Kind = kWeekdays, .Weekdays = 0b1000001, .DaysText = "weekends"};

  Spec spec{.Kind = kWeekdays};
  std::vector<std::string> texts;
  for (std::string_view item : Split(list, ",")) {
    const auto [from, to, is_range] = Cut(item, "-");
    const std::optional<size_t> first = DayIndex(from);
    const std::optional<size_t> last = is_range ? DayIndex(to) : first;
    if (!first || !last) {
      return is_range ? Errorf("unknown day range {}", Quoted(item)) : Errorf("unknown day {}", Quoted(item));
    }
    // Counting modulo 7 lets a range wrap around the week: "fri-mon" sets 5, 6 and 0 here and 1 on
    // the next line. For a single day the loop sets nothing.
    for (size_t day = *first; day != *last; day = (day + 1) % 7) spec.Weekdays.set(day);
    spec.Weekdays.set(*last);
    texts.emplace_back(kDayNames[*first]);
    if (is_range) texts.back().append("-").append(kDayNames[*last]);
  }
  spec.DaysText = Join(texts, ", ");
  return spec;
}

// `text` is in lower case, with single blanks between its words.
Result<Spec> ParseNormalized(std::string_view text) {
  static const Regex kMinutes(R"(^every (\d+) ?(?:m|mins?|minutes?)$)");
  static const Regex kHours(R"(^every (\d+) ?(?:h|hours?)$)");
  static const Regex kDays(R"(^every (\d+) ?(?:d|days?)(?: at (\S+))?$)");
  // The last word is the time, and the day list before it may contain blanks.
  static const Regex kDayList(R"(^([a-z, -]+?) (\S+)$)");

  if (text.empty()) return Error("empty expression");
  if (text == "@daily" || text == "@midnight") return Spec{.Kind = kDaily};
  if (text == "@hourly") return Spec{.Kind = kInterval, .Interval = 1h};
  if (text == "@weekly") return Spec{.Kind = kWeekdays, .Weekdays = 0b0000010, .DaysText = "weekly on Mon"};
  if (const auto match = kMinutes.Find(text)) return ParseInterval((*match)[1], 1min, "minutes");
  if (const auto match = kHours.Find(text)) return ParseInterval((*match)[1], 1h, "hours");
  if (const auto match = kDays.Find(text)) return ParseDayInterval((*match)[1], Or((*match)[2], "00:00"));
  // Must stay ahead of the day list, which would read "every day 10:00" as an unknown day.
  if (text.starts_with("every ")) return Error("unrecognised interval (use m, h or d)");
  // A lone word with a colon can only be a time, so "9:5" gets the reason from ParseClock.
  if (text.contains(':') && !text.contains(' ')) {
    const std::chrono::minutes time = TRY(ParseClock(text));
    return Spec{.Kind = kDaily, .TimeOfDay = time};
  }
  if (const auto match = kDayList.Find(text)) {
    // Dropping the blanks makes "fri - sat" the item "fri-sat".
    Spec spec = TRY(ParseDayList(ReplaceAll((*match)[1], " ", "")));
    spec.TimeOfDay = TRY(ParseClock((*match)[2]));
    return spec;
  }
  return Error("unrecognised expression");
}

}  // namespace

Result<Spec> Parse(std::string_view expression) {
  Result<Spec> spec = ParseNormalized(CollapseSpace(ToLower(expression)));
  if (spec) return spec;
  return Errorf("invalid schedule {}: {}; {}", Quoted(expression), spec.error(), kAcceptedForms);
}

}  // namespace qv::scheduler
