// The input is a schedule expression, a time zone and a number of minutes since 2020, a line each.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "base/time.h"
#include "fuzz/harness.h"
#include "scheduler/spec.h"

namespace qv::fuzz {
namespace {

using std::chrono::days;
using Form = scheduler::Spec::Form;

Time StartTime(std::string_view minutes) {
  constexpr uint64_t kMinutesInCentury = 100 * 365 * 24 * 60;
  const auto offset = std::chrono::minutes(ParseUint(minutes).value_or(0) % kMinutesInCentury);
  return std::chrono::sys_days(std::chrono::year(2020) / 1 / 1) + offset;
}

// One day more than the calendar says, for a change of the zone's offset.
Duration LongestWait(const scheduler::Spec& spec) {
  if (spec.Kind == Form::kInterval) return spec.Interval;
  return (spec.Kind == Form::kWeekdays ? days(7) : spec.Days) + days(1);
}

}  // namespace

void Run(std::string_view input) {
  const auto expression = Cut(input, "\n");
  const auto zone = Cut(expression.After, "\n");
  const auto schedule = scheduler::ParseSchedule(expression.Before, zone.Before);
  if (!schedule) return;
  Require(!schedule->Describe().empty());

  Time now = StartTime(Trim(zone.After));
  for (int fires = 0; fires < 8 && now != Time::max(); ++fires) {
    const Time next = schedule->Next(now);
    Require(next > now && next - now <= LongestWait(schedule->Spec));
    now = next;
  }
}

}  // namespace qv::fuzz
