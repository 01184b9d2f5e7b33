/*
 * Tests the job table with real threads and a fake clock that stands at 2026-03-02 12:00:00 UTC
 * until a test advances it. Jobs are first due three seconds later, so a test starts them by
 * moving the clock or through RunNow. Results appear on the loops' threads, so the tests poll the
 * views until the expected state shows up.
 */
#include "scheduler/job_table.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace qv::scheduler {
namespace {

class JobTableTest : public ::testing::Test {
 protected:
  Job Hourly(std::string name, std::string group, Handler body) const {
    return {.Name = std::move(name),
            .Group = std::move(group),
            .FirstTime = clock_.Now() + 3s,
            .NextAfter = [](Time ended) { return ended + 1h; },
            .Body = std::move(body)};
  }

  // Looks at the first job only, so the table must not be empty. The view returned is read anew
  // after the condition has held.
  template <class Condition>
  JobView Await(Condition condition) const {
    EXPECT_TRUE(test::Eventually([&] { return condition(table_.Views().front()); }));
    return table_.Views().front();
  }

  // Keeps a run going until its context ends, by a stop, a replacement or Clear.
  static Result<std::string> Block(const Context& ctx) {
    AwaitDone(ctx);
    return ctx.Err();
  }

  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
  // Declared last so that it is destroyed first: its destructor joins loops that still use the
  // context and the clock.
  JobTable table_{logging::Logger()};
};

TEST_F(JobTableTest, RecordsEachOutcomeAndGoesOn) {
  // The counter lives in the closure, so the three runs throw, fail and return an empty text,
  // which is reported as "OK".
  const auto body = [runs = 0](const Context&) mutable -> Result<std::string> {
    if (++runs == 1) throw std::runtime_error("boom");
    return runs == 2 ? Result<std::string>(Error("no luck")) : "";
  };
  table_.ReplaceGroup(ctx_, "g", {Hourly("a", "g", body)});
  EXPECT_EQ(table_.Views().front().PrevTime, std::nullopt);
  // Exactly the first delay: a wait of zero already counts as due.
  clock_.AwaitAndAdvance(3s);
  const JobView crashed = Await([](const JobView& job) { return job.Log == "Error: panic: boom"; });
  EXPECT_EQ(crashed.PrevTime, "2026-03-02T12:00:03+00:00");
  EXPECT_EQ(crashed.NextTime, "2026-03-02T13:00:03+00:00");
  for (std::string_view log : {"Error: no luck", "OK"}) {
    // Log and next time are stored under one lock, so once the log is visible the ended run can't
    // overwrite this request.
    EXPECT_TRUE(table_.RunNow("a"));
    Await([&](const JobView& job) { return job.Log == log; });
  }
}

TEST_F(JobTableTest, StopEndsOneRunWhichAbsorbsRequests) {
  table_.ReplaceGroup(ctx_, "g", {Hourly("a", "g", Block)});
  EXPECT_FALSE(table_.StopNow("a"));
  table_.RunNow("a");
  Await([](const JobView& job) { return job.IsRunning; });
  // This sets the next time to now, but the end of the run replaces it with one an hour later, as
  // the last check shows.
  table_.RunNow("a");
  // A part of a second makes the fraction appear in the time: 12:00:00.0015 plus an hour.
  clock_.Advance(1500us);
  EXPECT_TRUE(table_.StopNow("a"));
  const JobView stopped = Await([](const JobView& job) { return job.Log == "Stopped"; });
  EXPECT_FALSE(stopped.IsRunning);
  EXPECT_EQ(stopped.NextTime, "2026-03-02T13:00:00.001500+00:00");
}

TEST_F(JobTableTest, ReplacingAGroupLeavesTheOthersRunning) {
  table_.ReplaceGroup(ctx_, "kept", {Hourly("a", "kept", Block)});
  table_.ReplaceGroup(ctx_, "g", {Hourly("b", "g", Block)});
  table_.RunNow("a");
  Await([](const JobView& job) { return job.IsRunning; });
  table_.ReplaceGroup(ctx_, "g", {Hourly("c", "g", Block)});
  EXPECT_FALSE(table_.RunNow("b"));
  EXPECT_EQ(table_.Views().back().Name, "c");
  EXPECT_TRUE(table_.Views().front().IsRunning);
  // Cancels the body of "a", which would otherwise block the join for good.
  table_.Clear();
  EXPECT_TRUE(table_.Views().empty());
}

// Two jobs that overlap make one round: what follows it comes once, after the later has ended. A run that
// was stopped is not followed.
TEST_F(JobTableTest, WhatFollowsTheLastRunComesOnceNoOtherRuns) {
  std::atomic<int> after = 0;
  JobTable table(logging::Logger(), [&] { ++after; });
  Event release_a;
  Event a_running;
  table.ReplaceGroup(ctx_, "g",
                     {Hourly("a", "g",
                             [&](const Context& ctx) -> Result<std::string> {
                               a_running.Set();
                               TRY(release_a.Wait(ctx));
                               return "";
                             }),
                      Hourly("b", "g", [](const Context&) -> Result<std::string> { return ""; })});
  table.RunNow("a");
  // Bounded by 30 seconds on a context of its own, apart from the fake clock, so a body that never
  // starts fails the test.
  ASSERT_OK(a_running.Wait(Context::Background().WithTimeout(30s)));
  table.RunNow("b");
  const auto ended = [&](std::string_view name, std::string_view log) {
    return test::Eventually([&] {
      const std::vector<JobView> views = table.Views();
      return std::ranges::any_of(
          views, [&](const JobView& job) { return job.Name == name && !job.IsRunning && job.Log == log; });
    });
  };
  ASSERT_TRUE(ended("b", "OK"));
  // The count of running bodies fell from two to one here, not to zero.
  EXPECT_EQ(after, 0);
  release_a.Set();
  ASSERT_TRUE(ended("a", "OK"));
  // Polled, because a run publishes its log before it makes this call.
  EXPECT_TRUE(test::Eventually([&] { return after == 1; }));

  table.ReplaceGroup(ctx_, "g", {Hourly("c", "g", Block)});
  table.RunNow("c");
  ASSERT_TRUE(test::Eventually([&] { return table.Views().front().IsRunning; }));
  EXPECT_TRUE(table.StopNow("c"));
  ASSERT_TRUE(ended("c", "Stopped"));
  // Joins the loop, so a late call from the stopped run would have been counted before the check
  // below.
  table.Clear();
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace qv::scheduler
