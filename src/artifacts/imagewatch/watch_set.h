#pragma once

#include <memory>
#include <string_view>

#include "artifacts/imagewatch/watch.h"
#include "base/clock.h"
#include "base/collections.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/thread_group.h"
#include "platform/logging/logger.h"

namespace qv::imagewatch {

inline constexpr Duration kTickInterval = 250ms;

// The running watches, at most one a task, each on a thread of its own. StopAll ends them for good.
class WatchSet {
 public:
  // The watches tick on the clock of `ctx`, whose end also stops them.
  explicit WatchSet(const Context& ctx = Context::Background());
  ~WatchSet();

  // Starts the watch's loop, unless its task already has one or the set was stopped.
  bool Start(std::shared_ptr<Watch> watch, Duration interval = kTickInterval);
  // The running watch of the task, if any.
  std::shared_ptr<const Watch> Get(std::string_view task_key) const;
  // Stops every loop, each saving its state so that it can be resumed, and waits for them up to `grace`.
  void StopAll(Duration grace);

 private:
  void Loop(const std::shared_ptr<Watch>& watch, Duration interval);

  CancelScope scope_;
  Guarded<StringMap<std::shared_ptr<Watch>>> running_;
  ThreadGroup loops_;  // Last, so that its threads end before the rest goes.
};

// The worker's set.
WatchSet& RunningWatches();

}  // namespace qv::imagewatch
