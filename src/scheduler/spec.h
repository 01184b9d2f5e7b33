#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/zone.h"

// Schedule expressions: "@daily", "every 15m", "every 3d at 06:00", "18:30", "mon-fri 09:00".
namespace qv::scheduler {

struct Spec {
  enum class Form { kInterval, kDaily, kEveryNDays, kWeekdays };

  Form Kind = Form::kDaily;
  Duration Interval{};
  std::chrono::days Days{1};
  std::chrono::minutes TimeOfDay{};
  std::bitset<7> Weekdays{};  // Sunday first.
  std::string DaysText{};

  // The first fire later than `after`. A time of day that daylight saving skips moves forward, and one that
  // it repeats fires only the first time.
  Time Next(const Zone& zone, Time after) const;

  // "every 2 hours", "Mon-Fri at 09:00 Europe/Berlin"
  std::string Describe(const Zone& zone) const;
};

// Case and spacing are free. The error lists the accepted forms.
Result<Spec> Parse(std::string_view expression);

// A blank name is UTC. The host's own zone cannot be asked for.
Result<Zone> LoadZone(std::string_view name);

struct Schedule {
  scheduler::Spec Spec;
  qv::Zone Zone;

  Time Next(Time after) const { return Spec.Next(Zone, after); }
  std::string Describe() const { return Spec.Describe(Zone); }

  // When a newly registered schedule fires. One that counts days keeps the rhythm of its history, and makes
  // up at once for a fire that it missed.
  Time FirstFire(std::optional<Time> last_run, std::optional<Time> created, Time now) const;
};

// A bad zone is reported before a bad expression.
Result<Schedule> ParseSchedule(std::string_view expression, std::string_view zone);

}  // namespace qv::scheduler
