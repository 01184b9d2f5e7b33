/*
 * Builds the rotation timing from environment variables, field by field: each is trimmed, parsed
 * and checked against a lower bound, and falls back on its own to the default member value, so one
 * bad variable leaves the others in force.
 */
#include "runner/core/rotation_config.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "os/env.h"

namespace qv::runner {
namespace {

// Keeps every sum of a moment and these durations in range.
constexpr int64_t kMaxSeconds = std::chrono::seconds(std::chrono::years(50)).count();

// Zero and negative numbers count as unusable unless the caller lowers `least`, as the jitter does
// to allow 0.
std::optional<int64_t> EnvNumber(std::string_view name, int64_t least = 1) {
  const std::optional<int64_t> number = ParseInt(Trim(os::Getenv(name)));
  return number && *number >= least ? number : std::nullopt;
}

Duration EnvSeconds(std::string_view name, Duration fallback, int64_t least = 1) {
  const std::optional<int64_t> seconds = EnvNumber(name, least);
  // Too large a value is cut, not refused: 9999999999 becomes 1577847600 seconds, the 50 years of
  // kMaxSeconds.
  return seconds ? std::chrono::seconds(std::min(*seconds, kMaxSeconds)) : fallback;
}

}  // namespace

RotationConfig RotationConfigFromEnv() {
  constexpr RotationConfig kDefault;
  return {
      .ShortRetry = EnvSeconds("ROTATION_SHORT_RETRY_S", kDefault.ShortRetry),
      .ShortJitter = EnvSeconds("ROTATION_SHORT_JITTER_S", kDefault.ShortJitter, 0),
      .MaxWait = EnvSeconds("ROTATION_MAX_WAIT_S", kDefault.MaxWait),
      .ShortCooldown = EnvSeconds("ROTATION_SHORT_COOLDOWN_S", kDefault.ShortCooldown),
      .QuotaCooldown = EnvSeconds("ROTATION_QUOTA_COOLDOWN_S", kDefault.QuotaCooldown),
      .KeyCooldown = EnvSeconds("ROTATION_KEY_COOLDOWN_S", kDefault.KeyCooldown),
      .ParkCap = EnvSeconds("ROTATION_PARK_CAP_S", kDefault.ParkCap),
      .HandoverCapBytes = EnvNumber("ROTATION_HANDOVER_CAP_BYTES").value_or(kDefault.HandoverCapBytes),
  };
}

}  // namespace qv::runner
