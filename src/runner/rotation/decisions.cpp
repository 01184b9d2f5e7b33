/*
 * Maps a classified provider failure to a retry on the same step or a switch with a cool-down, and
 * works out how long a waiting task may park. The clock and the jitter are arguments, so equal
 * input gives equal output.
 */
#include "runner/rotation/decisions.h"

#include <algorithm>
#include <utility>

namespace qv::runner {
namespace {

Duration RetryPause(const RotationConfig& config, Duration jitter) {
  // The jitter is bounded before it is added; std::clamp needs a ShortJitter that is not negative.
  const Duration pause = config.ShortRetry + std::clamp(jitter, -config.ShortJitter, config.ShortJitter);
  return std::clamp(pause, Duration::zero(), config.MaxWait);
}

}  // namespace

std::string_view FailureName(FailureClass failure) {
  switch (failure) {
    case FailureClass::kTransient:
      return "transient";
    case FailureClass::kQuotaExhausted:
      return "quota_exhausted";
    case FailureClass::kAPIKeyRejected:
      return "api_key_rejected";
    case FailureClass::kInfrastructureError:
      return "infrastructure_error";
    case FailureClass::kContextOverflow:
      return "context_overflow";
  }
  std::unreachable();
}

RotationDecision DecideRotation(FailureClass failure, std::optional<Time> reset_at,
                                const RotationConfig& config, Time now, bool short_retried, Duration jitter) {
  switch (failure) {
    case FailureClass::kTransient:
      if (short_retried) return {.CoolingUntil = now + config.ShortCooldown};
      return {.Action = RotationDecision::Kind::kRetrySame, .Wait = RetryPause(config, jitter)};
    case FailureClass::kQuotaExhausted:
      // An empty optional compares less than a time, so a missing, past or just reached reset
      // falls back to QuotaCooldown.
      return {.CoolingUntil = reset_at > now ? *reset_at : now + config.QuotaCooldown};
    case FailureClass::kAPIKeyRejected:
    case FailureClass::kInfrastructureError:
      return {.CoolingUntil = now + config.KeyCooldown};
    case FailureClass::kContextOverflow:
      return {};
  }
  std::unreachable();
}

std::optional<Duration> ParkDecision(Duration waited, std::optional<Time> earliest_cooling, Time now,
                                     const RotationConfig& config) {
  if (!earliest_cooling) return std::nullopt;
  const Duration delay = std::max<Duration>(*earliest_cooling - now, 1s);
  // A delay that exactly fills the rest of the cap still parks: after 21000s of a 21600s cap, 600s
  // does and 601s does not.
  if (delay > config.ParkCap - waited) return std::nullopt;
  return delay;
}

}  // namespace qv::runner
