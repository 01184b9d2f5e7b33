/*
 * Works out when a schedule fires and describes it in words. ParseSchedule joins a parsed
 * expression to its zone; FirstFire then picks the first time after a load, and Next each one
 * after that. Times of day are reckoned on the zone's local calendar and converted back for each
 * day, so they keep to the wall clock when the zone's offset changes.
 */
#include "scheduler/spec.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace qv::scheduler {
namespace {

using std::chrono::days;

std::string Every(int64_t count, std::string_view unit) {
  return count == 1 ? fmt::format("every {}", unit) : fmt::format("every {} {}s", count, unit);
}

}  // namespace

Time Spec::Next(const Zone& zone, Time after) const {
  // Capping `after` first makes the sum stop at Time::max() instead of overflowing.
  if (Kind == Form::kInterval) return std::min(after, Time::max() - Interval) + Interval;

  const auto today = std::chrono::floor<days>(zone.ToLocal(after));
  const auto slot = [&](days ahead) { return zone.FromLocal(today + ahead + TimeOfDay); };
  // The comparison is strict, so a fire at exactly 09:00 does not yield itself again. With a slot
  // at 09:00 and `Days` of 3, 08:00 gives today and 09:00 gives the third day from now.
  if (Kind != Form::kWeekdays) return slot(days(0)) > after ? slot(days(0)) : slot(Days);

  for (days ahead(0); ahead < days(7); ++ahead) {
    if (Weekdays[std::chrono::weekday(today + ahead).c_encoding()] && slot(ahead) > after) return slot(ahead);
  }
  // Reached when today is the only marked weekday and its slot has passed: Monday at 10:00 for
  // "Monday at 09:00" gives the Monday after.
  return slot(days(7));
}

std::string Spec::Describe(const Zone& zone) const {
  if (Kind == Form::kInterval) {
    // Hours are used only when they divide evenly: 120 minutes read "every 2 hours", 90 read
    // "every 90 minutes".
    return Interval % 1h == 0s ? Every(Interval / 1h, "hour") : Every(Interval / 1min, "minute");
  }
  std::string when = DaysText;
  if (Kind == Form::kDaily) when = "daily";
  if (Kind == Form::kEveryNDays) when = Every(Days.count(), "day");
  return fmt::format("{} at {:02}:{:02} {}", when, TimeOfDay / 1h, (TimeOfDay % 1h).count(), zone.Name());
}

Result<Zone> LoadZone(std::string_view name) {
  name = Trim(name);
  if (name.empty()) return Zone();
  if (EqualFold(name, "local")) {
    // "local", in whatever case, is never looked up and falls through to the error below.
    name = "Local";
  } else if (Result<Zone> zone = Zone::Load(name)) {
    return zone;
  }
  return Errorf("invalid timezone {}: use an IANA name such as UTC or Asia/Dubai", Quoted(name));
}

Time Schedule::FirstFire(std::optional<Time> last_run, std::optional<Time> created, Time now) const {
  if (Spec.Kind != Spec::Form::kEveryNDays) return Next(now);
  // Counting from the last run, or else from the creation, keeps a reload from starting the N days
  // over. With 3 days at 09:00 and a last run on the 1st at 09:00, a load on the 2nd gives the
  // 4th, and one on the 6th is overdue and gives `now`.
  return std::max(now, Next(last_run.value_or(created.value_or(now))));
}

Result<Schedule> ParseSchedule(std::string_view expression, std::string_view zone) {
  Zone loaded = TRY(LoadZone(zone));
  Spec spec = TRY(Parse(expression));
  return Schedule{.Spec = std::move(spec), .Zone = std::move(loaded)};
}

}  // namespace qv::scheduler
