#pragma once

#include <cstdint>

#include "base/clock.h"

namespace qv::runner {

// The timing of model rotation.
struct RotationConfig {
  Duration ShortRetry = 25s;  // The pause before the one retry on the same step.
  Duration ShortJitter = 5s;
  Duration MaxWait = 60s;  // No pause before such a retry is longer.
  Duration ShortCooldown = 2min;
  Duration QuotaCooldown = 30min;  // When the provider names no reset time.
  Duration KeyCooldown = 30min;
  Duration ParkCap = 6h;  // All that a task may wait for quota.
  int64_t HandoverCapBytes = 8192;

  bool operator==(const RotationConfig&) const = default;
};

// Reads the ROTATION_* variables of the process environment anew. An unusable value leaves the default.
RotationConfig RotationConfigFromEnv();

}  // namespace qv::runner
