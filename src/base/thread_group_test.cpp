/*
 * Checks the helpers that run callables side by side: what they return, which thread runs the last
 * one, how an exception travels and how indexes are handed out. Counters and an event shared
 * between the callables show what had ended when the caller got control back.
 */
#include "base/thread_group.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "support/matchers.h"

namespace qv {
namespace {

TEST(BesideTest, KeepsWhatEachReturnsAndRunsTheLastOnTheCallingThread) {
  std::thread::id last;
  bool ran = false;
  const auto [number, text, nothing] = Beside([] { return 7; }, [] { return std::string("seven"); },
                                              [&] {
                                                last = std::this_thread::get_id();
                                                ran = true;
                                              });
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, "seven");
  EXPECT_TRUE(ran);
  EXPECT_EQ(last, std::this_thread::get_id());
  (void)nothing;
}

// Each callable throws or not as its row says; the first to throw does so only once the others are well
// under way, and they must all have ended before the caller sees it.
TEST(BesideTest, ThrowsAgainOnTheCallerOnceAllHaveEnded) {
  // Index 0 throws on a helper thread, index 2 on the calling thread itself.
  for (const size_t thrower : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(thrower);
    std::atomic<int> ended = 0;
    Event others_started;
    std::atomic<int> started = 0;
    const auto step = [&](size_t i) {
      // The third to start sets the event, so the throw comes when all three are running. The wait
      // is bounded, so a lost start cannot hang the test.
      if (++started == 3) others_started.Set();
      if (i == thrower) {
        (void)others_started.WaitFor(Context::Background(), std::chrono::seconds(5));
        throw std::runtime_error("step " + std::to_string(i));
      }
      // Keeps the others at work past the throw. Without it they might be done anyway, and the
      // count of 2 would prove little.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ended;
    };
    try {
      RunBeside(3, step);
      ADD_FAILURE() << "no exception reached the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "step " + std::to_string(thrower));
      EXPECT_EQ(ended.load(), 2);
    }
  }
}

TEST(BesideTest, SharesOutIndexesOnce) {
  // Zero must call nothing, and one must run without a helper.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{9}}) {
    std::vector<std::atomic<int>> seen(count);
    RunBeside(count, [&](size_t i) { ++seen[i]; });
    for (const std::atomic<int>& times : seen) EXPECT_EQ(times.load(), 1);
  }
}

}  // namespace
}  // namespace qv
