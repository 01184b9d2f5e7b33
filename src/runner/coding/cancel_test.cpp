/*
 * Cancels a coding run at chosen points and checks what it leaves behind: the task's status, the
 * origin's branches, the run rows, the notices and the post action. A fake seam calls the cancel
 * from inside the run when the named stage comes. While a scripted program works, a second thread
 * waits for its signal and cancels instead. The run goes on after the cancel returns, so the
 * checks show whether it takes notice in time.
 */
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/coding/testing.h"
#include "runner/core/status.h"

namespace qv::runner::coding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Calls `Cancel` when the run comes to the seam that `Stage` names.
struct Canceller : Free, ReviewGate {
  // Runs inside the seam's call, so the cancel is done before the run gets its answer. Stage
  // starts out empty, which matches no hook, and a misspelt name would cancel nothing.
  void At(std::string_view stage) const {
    if (stage == Stage) Cancel();
  }
  std::string InheritedSession(const Context&, const Runner&, int64_t) override {
    At("start");
    return {};
  }
  std::string WorktreeOwner(const Context&, const Runner&, int64_t) override {
    At("checkout");
    return {};
  }
  RealitySignal RunRealityGate(const Context&, const Runner&, const RealityGateArgs&) override {
    At("evidence");
    return {};
  }
  std::string OperatorRequestBlock(const Context&, db::Pool&, std::string_view) override {
    At("prompt");
    return {};
  }
  ReviewGateResult RunReviewGate(const Context&, const Runner&, const ReviewGateArgs&) override {
    At("review");
    return {.Outcome = "handoff"};
  }
  std::optional<Preflight> RunPreflight(const Context&, const Runner&, std::string_view, std::string_view,
                                        std::span<const std::string>, bool) override {
    At("preflight");
    return {};
  }
  std::optional<PatchSummary> GeneratePatches(const Context&, const Runner&, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view) override {
    At("patches");
    return {};
  }
  std::shared_ptr<const PatchReading> ReadPatches(const Context&, const Runner&, std::string_view,
                                                  std::string_view, std::string_view, std::string_view,
                                                  std::string_view) override {
    At("pushing");
    return nullptr;
  }
  void RememberFailure(const Context&, const Runner&, int64_t, int64_t,
                       const FailureLesson& lesson) override {
    Lessons.push_back(lesson);
  }

  std::string Stage;
  std::function<void()> Cancel;
  std::vector<FailureLesson> Lessons;
};

// The parameter says whether the cancel also ends the job, as the dashboard's does. A chat's only writes the
// status.
class CancelUnixTest : public CodingFixture, public ::testing::WithParamInterface<bool> {
 protected:
  CancelUnixTest() {
    seam_.Cancel = [this] { Cancel(); };
  }

  // The row is written before the job ends, so a run that wakes from the ended job finds the
  // status already cancelled. With a false parameter the row is all that the run can notice.
  void Cancel() const {
    SetTask({{"status", "cancelled"}});
    if (GetParam()) current_->Cancel(queue::kErrCancelledByOperator);
  }

  // Sets the task back to running, so that one test can call it for several stages. It needs a
  // current_ that has not been cancelled yet.
  void ExpectNothingDelivered() {
    SetTask({{"status", "running"}});
    EXPECT_FALSE(RunTask(*current_, runner_, task_, "max", std::nullopt));
    EXPECT_EQ(Status(), "cancelled");
    EXPECT_THAT(host_.Origin().Branches(), ElementsAre("main"));
    EXPECT_EQ(db_.Count("task_runs WHERE finished_at IS NULL"), 0);
    EXPECT_EQ(db_.Count("daily_stats"), 0);
    EXPECT_THAT(notices_->Of<notify::TaskSuccess>(), IsEmpty());
    EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
    EXPECT_THAT(notices_->Texts(), IsEmpty());
    EXPECT_FALSE(PostActionRan());
  }

  // Cancels when the scripted program gets to its signal, and lets it go on.
  std::jthread CancelAt(std::string signal) const {
    // The program is held between its signal and its release, so the cancel falls while it runs.
    // The caller must keep the thread: dropped at once, it would be joined before the run has
    // started and wait for a signal that cannot come.
    return std::jthread([this, signal] {
      agent_.AwaitSignal(signal);
      Cancel();
      agent_.Release(signal);
    });
  }

  Canceller& seam_ = Bind<Canceller>();
  std::optional<CancelScope> current_{ctx_.WithCancel()};
};

TEST_P(CancelUnixTest, BetweenTheSteps) {
  // The review gate has to be the same object as seam_, or its hook would not see the Stage set
  // below. The cast is unchecked and relies on Plan holding a Canceller.
  runner_.Caps.SeamSet.Review = std::static_pointer_cast<Canceller>(runner_.Caps.SeamSet.Plan);
  SetTask({{"review_loop", true}});
  agent_.Always(Greets());
  for (const char* stage : {"start", "checkout", "evidence", "prompt", "review", "preflight"}) {
    SCOPED_TRACE(stage);
    seam_.Stage = stage;
    // A cancelled scope stays cancelled, so each stage needs a fresh one.
    current_.emplace(ctx_.WithCancel());
    ExpectNothingDelivered();
  }
  EXPECT_THAT(seam_.Lessons, IsEmpty());
}

TEST_P(CancelUnixTest, WhileTheAgentWorksAfterAClassifiedFailure) {
  // The first attempt fails with an error that has a class. The second is held while the cancel
  // comes and then reports success, which must not count.
  agent_.Once(Script().ClaudeFails("TypeError: once"))
      .Once(Script().Write("half.txt", "half").Signal("agent").AwaitRelease("agent").ClaudeSucceeds());
  const std::jthread cancel = CancelAt("agent");
  ExpectNothingDelivered();
  EXPECT_EQ(Runs().at(1), "2 failed cancelled by operator");
  EXPECT_THAT(Log(), HasSubstr("(success=false, cancelled by the operator)"));
  // The unfinished file is kept as a commit in the worktree, though nothing reaches the origin.
  EXPECT_EQ(Worktree().Show("HEAD", "half.txt"), "half");
  ASSERT_THAT(seam_.Lessons, SizeIs(1));
  EXPECT_TRUE(seam_.Lessons[0].Cancelled);
  // The class is that of the first attempt's failure; the cancel marks the lesson but does not
  // replace it.
  EXPECT_EQ(seam_.Lessons[0].ErrorClass, "python.type_error");
}

TEST_P(CancelUnixTest, WhileTheChecksRun) {
  SetRepo({{"test_cmd", agent_.Install("check")}});
  // The first rule answers for the check program alone, the second for the other calls.
  agent_.Always({.Program = "check"}, Script().IgnoreStdin().Signal("check").AwaitRelease("check"))
      .Always(Greets());
  const std::jthread cancel = CancelAt("check");
  ExpectNothingDelivered();
}

TEST_P(CancelUnixTest, JustBeforeTheFinalStatus) {
  const test::GitRepo checkout = UseLocalRepo();
  seam_.Stage = "patches";
  agent_.Always(Greets());
  ExpectNothingDelivered();
  // Settling the failed run has put the local checkout back on the branch it began on.
  EXPECT_EQ(checkout.CurrentBranch(), "main");
}

using LateStopUnixTest = CodingFixture;

TEST_F(LateStopUnixTest, OnlyAShutdownLeavesDeliveredWorkItsStatusAndWhatFollows) {
  struct Case {
    Error Cause;
    bool Recorded;
  };
  Canceller& seam = Bind<Canceller>();
  seam.Stage = "patches";
  agent_.Always(Greets());
  // The cancel leaves the task's row alone, so only the cause tells the cases apart. After the
  // shutdown the task still goes to test, with one notice and the post action; after the other two
  // none of these follows.
  for (const Case& c : {Case{queue::kErrCancelledByOperator, false},
                        {queue::kErrSuperseded, false},
                        {Error("shutting down"), true}}) {
    SCOPED_TRACE(c.Cause.Message());
    const test::GitRepo checkout = UseLocalRepo();
    const CancelScope job = ctx_.WithCancel();
    seam.Cancel = [&] { job.Cancel(c.Cause); };
    EXPECT_EQ(RunTask(job, runner_, task_, "max", std::nullopt), c.Recorded);
    EXPECT_EQ(Status() == "test", c.Recorded);
    EXPECT_THAT(notices_->Of<notify::TaskSuccess>(), SizeIs(c.Recorded ? 1 : 0));
    EXPECT_EQ(PostActionRan(), c.Recorded);
  }
}

// A chat's cancel lets a hosted commit that is being pushed land before its status, and the run's metrics,
// which otherwise wait for the worktree to be given back, are recorded all the same.
TEST_F(LateStopUnixTest, ACommitPushedAsItsTaskIsCancelledStillGetsItsRunsMetrics) {
  SetTask({{"git_flow", "commit"}});
  Canceller& seam = Bind<Canceller>();
  seam.Stage = "pushing";
  seam.Cancel = [this] { SetTask({{"status", "cancelled"}}); };
  agent_.Always(Greets());
  // False although the commit is on main: the answer goes by the status, which the cancel took.
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "cancelled");
  EXPECT_EQ(host_.Origin().Show("main", "src/greeting.txt"), "hello");
  EXPECT_EQ(db_.Count("run_metrics WHERE is_final"), 1);
}

INSTANTIATE_TEST_SUITE_P(EndsTheJob, CancelUnixTest, ::testing::Bool());

}  // namespace
}  // namespace qv::runner::coding
