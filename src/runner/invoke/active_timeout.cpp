/*
 * Counts a limit down on a thread of its own, in sleeps that end early once the scope is
 * cancelled.
 */
#include "runner/invoke/active_timeout.h"

namespace qv::runner {

ActiveTimeout::ActiveTimeout(const Context& parent, Duration limit)
    : scope_(parent.WithCancel()), ticker_([this, limit] { Count(limit); }) {}

void ActiveTimeout::Count(Duration remaining) const {
  constexpr Duration kTick = 1s;
  for (; Sleep(scope_, kTick); remaining -= kTick) {
    // With 1500ms, the first tick leaves 500ms and the second cancels.
    if (remaining <= kTick) return scope_.Cancel(kErrDeadlineExceeded);
  }
}

}  // namespace qv::runner
