#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace qv::test {

// A clock that moves only when told. Hand it to the code under test with Context::Background(clock).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + 12h)
      : start_(start) {}

  Time Now() const override { return start_ + elapsed_.load(); }
  Instant Steady() const override { return Instant(elapsed_.load()); }

  // Moves time forward, firing the timers on the way in order.
  void Advance(Duration duration);

  // Waits until some thread has a sleep or a time-out with exactly `duration` left, then advances by that.
  // Ends the test if none appears.
  void AwaitAndAdvance(Duration duration);

  // Only the waiting half of AwaitAndAdvance().
  void AwaitTimer(Duration duration);

 private:
  void OnTimerAdded(Instant due) override;

  const Time start_;
  std::atomic<Duration> elapsed_{};
  std::recursive_mutex advancing_;
  std::mutex mutex_;
  std::condition_variable added_;
};

}  // namespace qv::test
