/*
 * Checks how contexts end and how the blocking tools built on them react: sleeping, channels,
 * keyed locks and thread groups. Most cases run on a fake clock that the test's thread advances
 * while a second thread blocks; one uses the system clock to exercise its real timer thread.
 */
#include "base/context.h"

#include <thread>

#include "base/channel.h"
#include "base/sync.h"
#include "base/thread_group.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace qv {
namespace {

using test::FailsAs;
using test::IsOkAnd;
using test::Must;

class ContextTest : public testing::Test {
 protected:
  // Declared before `root_`, which refers to it and must be destroyed first.
  test::FakeClock clock_;
  Context root_ = Context::Background(clock_);
};

TEST_F(ContextTest, FirstCauseReachesDescendantsButNotDetachedWork) {
  const CancelScope parent = root_.WithCancel();
  const CancelScope child = parent.WithTimeout(1h);
  const Context detached = child.Detached();

  parent.Cancel(Error("operator"));
  // Only the first end counts, so this cause is dropped.
  parent.Cancel(Error("later"));

  EXPECT_THAT(child.Check(), FailsAs(kErrCanceled));
  EXPECT_EQ(child.Cause().Message(), "operator");
  // A child made after the end takes over the parent's cause at once.
  EXPECT_EQ(parent.WithCancel().Cause().Message(), "operator");
  EXPECT_OK(detached.Check());
  EXPECT_OK(root_.Check());
}

TEST_F(ContextTest, NearestDeadlineHolds) {
  const CancelScope parent = root_.WithTimeout(10s);
  // The huge timeout is clamped and the parent's 10s stands, so 1s remains after 9s.
  const CancelScope child = parent.WithTimeout(Duration::max());
  clock_.Advance(9s);
  EXPECT_EQ(child.Remaining(), 1s);
  EXPECT_FALSE(child.Done());
  clock_.Advance(1s);
  EXPECT_THAT(child.Check(), FailsAs(kErrDeadlineExceeded));
  EXPECT_THAT(root_.WithTimeout(0s).Check(), FailsAs(kErrDeadlineExceeded));
}

TEST_F(ContextTest, LeavingTheScopeEndsItsCopies) {
  const Context copy = [&] {
    const CancelScope scope = root_.WithCancel();
    return Context(scope);
  }();
  EXPECT_TRUE(copy.Done());
}

TEST_F(ContextTest, SleepEndsWithTheClockOrTheContext) {
  const CancelScope scope = root_.WithCancel();
  std::jthread sleeper([&] {
    EXPECT_TRUE(Sleep(scope, 0s));
    EXPECT_TRUE(Sleep(scope, 1h));
    EXPECT_FALSE(Sleep(scope, 2h));
    // The sleep before this one can only fail by the cancel, so even a zero sleep now gives false.
    EXPECT_FALSE(Sleep(scope, 0s));
  });
  clock_.AwaitAndAdvance(1h);
  clock_.AwaitTimer(2h);
  scope.Cancel();
}

// The 24h timer sets a distant alarm, which each 1ms timer must bring forward, or the timer thread
// would rest for up to an hour. The second sleep repeats this after the alarm has gone back to the
// long timer.
TEST(SystemClockTest, ShortTimerOvertakesALongOne) {
  const CancelScope slow = Context::Background().WithTimeout(24h);
  EXPECT_TRUE(Sleep(slow, 1ms));
  EXPECT_TRUE(Sleep(slow, 1ms));
}

TEST_F(ContextTest, ChannelWaitEndsByTimerOrContext) {
  Channel<int> channel(1);
  const CancelScope scope = root_.WithCancel();
  std::jthread receiver([&] {
    EXPECT_THAT(channel.ReceiveFor(scope, 5s), FailsAs(kErrWaitTimedOut));
    // A cancel during the wait is passed on as it is, not reported as a timeout.
    EXPECT_THAT(channel.ReceiveFor(scope, 1h), FailsAs(kErrCanceled));
  });
  clock_.AwaitAndAdvance(5s);
  clock_.AwaitTimer(1h);
  scope.Cancel();
}

TEST_F(ContextTest, ChannelIsBoundedAndDrainsAfterClose) {
  Channel<int> channel(1);
  EXPECT_TRUE(channel.TrySend(1));
  EXPECT_FALSE(channel.TrySend(2));
  std::jthread sender([&] {
    EXPECT_OK(channel.Send(root_, 3));
    channel.Close();
    EXPECT_THAT(channel.Send(root_, 4), FailsAs(kErrChannelClosed));
  });
  EXPECT_THAT(channel.Receive(root_), IsOkAnd(1));
  // Joining first makes sure that the channel is closed while 3 is still queued.
  sender.join();
  EXPECT_THAT(channel.Receive(root_), IsOkAnd(3));
  EXPECT_THAT(channel.Receive(root_), FailsAs(kErrChannelClosed));
}

TEST_F(ContextTest, KeyedMutexExcludesByNameAndGivesUpWithTheContext) {
  KeyedMutex locks;
  Hold held = Must(locks.Lock(root_, "a"));
  EXPECT_TRUE(locks.TryLock("b"));
  {
    // The block joins the waiter before `held` is released, so it can only fail by its deadline.
    std::jthread waiter(
        [&] { EXPECT_THAT(locks.Lock(root_.WithTimeout(1s), "a"), FailsAs(kErrDeadlineExceeded)); });
    clock_.AwaitAndAdvance(1s);
  }
  held.Release();
  EXPECT_TRUE(locks.TryLock("a"));
}

TEST_F(ContextTest, ThreadGroupJoinsThreadsThatItsThreadsStarted) {
  Mutex mutex;
  int count = 0;
  {
    ThreadGroup group;
    for (int i = 0; i < 50; ++i) {
      group.Spawn([&] {
        group.Spawn([&] {
          const Hold hold = Must(mutex.Lock(root_));
          ++count;
        });
      });
    }
  }
  // Read without the mutex, as the group's destructor has joined all 100 threads, including those
  // started by its own threads.
  EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace qv
