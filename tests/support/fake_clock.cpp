/*
 * Moves a test's clock by hand, stopping at each due time on the way so that timers fire in order.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/core.h>

namespace qv::test {

void FakeClock::Advance(Duration duration) {
  // The mutex is recursive because a timer added while others fire can lead back here through
  // OnTimerAdded().
  std::lock_guard advancing(advancing_);
  const Instant target = Steady() + duration;
  for (auto due = NextDue(); due && *due <= target; due = NextDue()) {
    // The max keeps an overdue timer from turning time back.
    elapsed_ = std::max(*due, Steady()).time_since_epoch();
    FireDue(Steady());
  }
  elapsed_ = target.time_since_epoch();
  FireDue(target);
}

void FakeClock::AwaitTimer(Duration duration) {
  std::unique_lock lock(mutex_);
  if (!added_.wait_for(lock, 30s, [&] { return HasTimerAt(Steady() + duration); })) {
    throw std::runtime_error(fmt::format("nothing waits for {} ms", duration / 1ms));
  }
}

void FakeClock::AwaitAndAdvance(Duration duration) {
  AwaitTimer(duration);
  Advance(duration);
}

void FakeClock::OnTimerAdded(Instant due) {
  // Time may have passed `due` between the caller's reading of the clock and now.
  if (due <= Steady()) Advance({});
  std::lock_guard lock(mutex_);
  added_.notify_all();
}

}  // namespace qv::test
