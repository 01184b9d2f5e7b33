#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "platform/queue/executions.h"
#include "platform/queue/hooks.h"

namespace qv::queue {

inline constexpr Duration kDefaultDeferral = 15s;

// What is to become of a job's row.
struct Outcome {
  enum class Kind {
    kSuccessful,  // Also for a job that can never run.
    kException,
    kCanceled,
    kDeferred,
  };

  Kind Status = Kind::kSuccessful;
  std::string Message{};  // For kException.
  Duration Delay{};       // For kDeferred.
  // For kDeferred: the job is due at once if it was woken while it was held (see GateDecision).
  bool UntilWoken = false;

  static Outcome Failed(int64_t task_id);
};

// Takes a claimed job through the gate to its runner. A crash on the way becomes the outcome.
Outcome Process(db::Execer& db, const logging::Logger& log, const Hooks& hooks, Executions& active,
                const Execution& execution);

}  // namespace qv::queue
