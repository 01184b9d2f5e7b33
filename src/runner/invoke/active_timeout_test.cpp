/*
 * Checks how ActiveTimeout counts its ticks, on clocks that the tests move by hand. Each step
 * waits until the ticker thread has set its next timer before time moves on, or the thread could
 * miss the step.
 */
#include "runner/invoke/active_timeout.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "support/fake_clock.h"

namespace qv::runner {
namespace {

TEST(ActiveTimeoutTest, EndsOnTheTickThatUsesUpTheLimit) {
  for (const auto& [limit, ticks] : {std::pair(90'000ms, 90), {1500ms, 2}, {0ms, 1}}) {
    test::FakeClock clock;
    const ActiveTimeout timeout(Context::Background(clock), limit);
    for (int tick = 0; tick < ticks; ++tick) clock.AwaitAndAdvance(1s);
    AwaitDone(timeout.Ctx());
    EXPECT_TRUE(timeout.Expired());
    // The limit works by cancelling, so the context never shows a deadline.
    EXPECT_EQ(timeout.Ctx().Remaining(), std::nullopt);
  }
}

// Time passes in one leap, as it does for a process whose machine sleeps.
class LeapingClock final : public Clock {
 public:
  Time Now() const override { return Time(now_.load()); }
  Instant Steady() const override { return Instant(now_.load()); }

  // The reset makes the next call wait for a new timer instead of returning on the old one.
  void AwaitTimer() {
    timer_added_.Wait(Context::Background()).Ignore();
    timer_added_.Reset();
  }
  void Leap(Duration by) {
    now_ = now_.load() + by;
    FireDue(Steady());
  }

 private:
  void OnTimerAdded(Instant) override { timer_added_.Set(); }

  std::atomic<Duration> now_{};
  Event timer_added_;
};

TEST(ActiveTimeoutTest, ASleepingMachineUsesOneTick) {
  LeapingClock clock;
  const ActiveTimeout timeout(Context::Background(clock), 2s);
  clock.AwaitTimer();
  clock.Leap(1h);
  clock.AwaitTimer();
  // The hour woke the ticker once and cost one of the two seconds; the tick below uses up the
  // other.
  EXPECT_FALSE(timeout.Ctx().Done());
  clock.Leap(1s);
  AwaitDone(timeout.Ctx());
}

TEST(ActiveTimeoutTest, OnlyADeadlineOfTheParentCountsAsExpiry) {
  const CancelScope parent = Context::Background().WithCancel();
  const ActiveTimeout cancelled(parent, 1h);
  parent.Cancel();
  EXPECT_TRUE(cancelled.Ctx().Done());
  EXPECT_FALSE(cancelled.Expired());
  // Here the parent's deadline has passed at once, while the limit of an hour is hardly touched.
  EXPECT_TRUE(ActiveTimeout(Context::Background().WithTimeout(0s), 1h).Expired());
}

}  // namespace
}  // namespace qv::runner
