#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "runner/core/rotation_config.h"

// What to do when a provider fails. Everything here is pure.
namespace qv::runner {

enum class FailureClass {
  kTransient,  // A rate limit.
  kQuotaExhausted,
  kAPIKeyRejected,
  kInfrastructureError,
  kContextOverflow,  // One that the run's compaction did not cure.
};

// As events, notices and metrics spell it: "quota_exhausted".
std::string_view FailureName(FailureClass failure);

struct RotationDecision {
  enum class Kind { kRetrySame, kSwitch };

  Kind Action = Kind::kSwitch;
  Duration Wait{};                   // For kRetrySame.
  std::optional<Time> CoolingUntil;  // For kSwitch, unless the step stays usable.

  bool operator==(const RotationDecision&) const = default;
};

// `short_retried` says that the step has had its one retry.
RotationDecision DecideRotation(FailureClass failure, std::optional<Time> reset_at,
                                const RotationConfig& config, Time now, bool short_retried, Duration jitter);

// How long to park a task that has already `waited`, or nothing to give up.
std::optional<Duration> ParkDecision(Duration waited, std::optional<Time> earliest_cooling, Time now,
                                     const RotationConfig& config);

}  // namespace qv::runner
