/*
 * Checks that a background task survives its starter's deadline and ends with its owner.
 */
#include "runner/core/background.h"

#include <gtest/gtest.h>

#include "base/sync.h"

namespace qv::runner {
namespace {

TEST(BackgroundTasksTest, OutlastTheirRunAndEndWithTheirOwner) {
  const Context ctx = Context::Background();
  Event started;
  bool alive = false;
  bool ended = false;
  {
    BackgroundTasks tasks({});
    // The zero timeout hands over an origin that is already over, so a live `own` proves the
    // detachment.
    tasks.Go(ctx.WithTimeout(0s), "follow", [&](const Context& own) {
      alive = !own.Done();
      started.Set();
      AwaitDone(own);
      ended = true;
    });
    ASSERT_TRUE(started.WaitFor(ctx, 60s));
  }
  EXPECT_TRUE(alive);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qv::runner
