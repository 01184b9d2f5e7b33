/*
 * Turns times into UTC log text, raising those before 1970 to the epoch first.
 */
#include "desktop/startup/logs.h"

#include "base/time.h"

namespace qv::startup {

std::string UtcText(Time time) {
  if (time < Time()) time = Time();
  return FormatTime(time, "%Y-%m-%dT%H:%M:%SZ");
}

std::string NowUtcText() { return UtcText(Clock::System().Now()); }

}  // namespace qv::startup
