#pragma once

#include <optional>

#include "backends/vendors/result.h"
#include "platform/proc/proc.h"
#include "runner/invoke/call.h"

namespace qv::runner {

// What one start of the agent's program came to. After a time-out Err is kErrDeadlineExceeded.
struct Spawned : proc::PartialOutput {
  std::optional<vendors::QuotaExhausted> Quota;  // The first signal of either stream.
};

// Runs the program once, under the active-time limit. One that prints a quota signal is killed at once.
// `resume` is for Pi.
Spawned SpawnOnce(const AgentCall& call, bool resume);

}  // namespace qv::runner
