#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace qv::queue {

enum class GateVerdict { kRun, kDefer, kBlock };

// A job that the gate defers waits for something that may end while the gate still looks at it, and so
// before the deferral is written. Whoever ends it wakes the waiting jobs by moving their `execute_after` to
// the present: a queued one falls due, and a held one, as its `updated` is the time of its claim, is due
// at once when it is deferred.
struct GateDecision {
  GateVerdict Verdict = GateVerdict::kRun;
  Duration Delay{};                 // For kDefer; zero means 15 s.
  std::function<void()> Release{};  // For kRun; called once the run has ended.
};

// All that the consumer knows of how tasks run. Each may be absent, and is called from several threads at
// once.
struct Hooks {
  // These run a task to its end, and answer false when it failed or was stopped. A light task goes to the
  // coding runner when there is no light one.
  std::function<bool(const Context&, int64_t task_id, std::string_view type, std::string_view billing_mode,
                     std::optional<int64_t> max_turns)>
      LightRunner{};
  std::function<bool(const Context&, int64_t task_id, std::string_view billing_mode,
                     std::optional<int64_t> max_turns)>
      CodingRunner{};

  // Makes the task of a job that is about to go back to the queue runnable again. One that has ended only
  // loses its locks.
  std::function<void(const Context&, int64_t task_id)> ReclaimTask{};

  // Marks a task failed after its processing crashed.
  std::function<void(const Context&, int64_t task_id, std::string_view message)> FailTask{};

  // Renews the leases of the running tasks, at every heartbeat.
  std::function<void(const Context&, std::span<const int64_t> task_ids)> ExtendTaskLocks{};

  // By default skill, research and admin tasks are light, and so are those without a repository.
  std::function<bool(std::string_view type, std::optional<int64_t> repo_id)> IsLight{};

  // The delay after which an unsuccessful run asked to be tried again, if it did.
  std::function<std::optional<Duration>(int64_t task_id)> DeferAfterRun{};

  std::function<GateDecision(const Context&, int64_t task_id)> Gate{};

  // Follows every run that passed the gate, whatever its outcome.
  std::function<void(const Context&, int64_t task_id)> Finished{};

  // Follows every job of a task, once its row is settled and its slot is free.
  std::function<void(const Context&, int64_t task_id)> AfterJob{};
};

}  // namespace qv::queue
