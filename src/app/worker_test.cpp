/*
 * Checks the order in which Close ends tasks and steps, and that Drain runs its stops at the same
 * time and once.
 */
#include "app/worker.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "support/matchers.h"

namespace qv::app {
namespace {

TEST(WorkerTest, ClosesInReverseOnceItsTasksHaveEnded) {
  std::vector<std::string> order;
  {
    Worker worker{logging::Logger()};
    // Hold calls its function when it is freed, so "pool" marks the moment at which Close lets go
    // of an owned object.
    worker.Own(std::make_unique<Hold>([&] { order.emplace_back("pool"); }));
    worker.OnDrain([&] { order.emplace_back("consumer"); });
    worker.OnClose([&] { order.emplace_back("flag"); });
    // The entry is added only after the context has ended. It still comes first, because Close
    // joins the tasks before it runs a step.
    worker.Go("poller", [&](const Context& ctx) {
      AwaitDone(ctx);
      order.emplace_back("poller");
    });
  }
  EXPECT_THAT(order, ::testing::ElementsAre("poller", "flag", "consumer", "pool"));
}

TEST(WorkerTest, DrainsSideBySideAndOnlyOnce) {
  const CancelScope ctx = Context::Background().WithTimeout(30s);
  Event consumer_stopping;
  Event server_stopping;
  int stops = 0;
  Worker worker{logging::Logger()};
  worker.OnDrain([&] {
    consumer_stopping.Set();
    // Each side waits for the event that the other sets, so both waits succeed only if the two
    // overlap. Run one after the other, the first would time out after 30 seconds.
    EXPECT_OK(server_stopping.Wait(ctx));
    ++stops;
  });
  worker.Drain([&] {
    EXPECT_OK(consumer_stopping.Wait(ctx));
    server_stopping.Set();
  });
  EXPECT_EQ(stops, 1);
  // Close comes to the same stop again, but Drain has left null in its place.
  worker.Close();
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace qv::app
