/*
 * Runs the status functions, the approval gate and the deferred workflow hook against a test
 * database. The fixture starts with one running task, A-1, and one secret in the vault, so a text
 * that was redacted shows [global/TOKEN] in its place. Outcomes are read back from the task row,
 * the stored events, the log file, the captured notices and the recording workflow. The outage
 * test drives time by a fake clock and blocks the writer with a real row lock.
 */
#include "runner/core/status.h"

#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "base/text.h"
#include "runner/core/after_job.h"
#include "runner/core/approval_gate.h"
#include "runner/core/free.h"
#include "runner/testing.h"
#include "support/fake_clock.h"

namespace qv::runner {
namespace {

using ::testing::ElementsAre;

// Keeps the outcomes in call order, so a test can tell a hook that has not run (empty) from one
// that reported a failure (false).
struct RecordingWorkflow : Free {
  void AfterRun(const Context&, const Runner&, int64_t, bool success) override {
    Outcomes.push_back(success);
  }
  std::vector<bool> Outcomes;
};

class StatusTest : public test::RunnerFixture {
 protected:
  StatusTest() {
    runner_.Caps.SeamSet.Workflow = workflow_;
    vault_.Put("global/TOKEN", "s3cr3t-value");
  }

  // The reason carries the secret, so each place that reports the failure also shows whether it
  // was redacted.
  void Fail(const Context& ctx) {
    FailSetup(ctx, runner_, TaskLog::PerWrite(runner_.Log, "A-1"),
              {.TaskID = task_, .TaskKey = "A-1", .Label = "skills", .Reason = "bad s3cr3t-value"});
  }

  const std::shared_ptr<RecordingWorkflow> workflow_ = std::make_shared<RecordingWorkflow>();
  const int64_t task_ = db_.InsertTask({{"task_key", "A-1"}, {"status", "running"}});
};

TEST_F(StatusTest, NothingRevivesACancelledTask) {
  EXPECT_FALSE(TaskCancelled(ctx_, runner_, task_));
  EXPECT_EQ(UpdateTaskStatus(ctx_, runner_, task_, kStatusCancelled), StatusWrite::kWritten);
  for (const std::string_view status : {kStatusRunning, kStatusVerifying, kStatusTest, kStatusFailed}) {
    EXPECT_EQ(UpdateTaskStatus(ctx_, runner_, task_, status), StatusWrite::kCancelled);
  }
  // Neither suspending nor a failed setup may touch the cancelled row, and the operator must get
  // no notice from either.
  SuspendForGate(ctx_, runner_, task_, 0, {.Kind = "publish"});
  Fail(ctx_);
  EXPECT_TRUE(TaskCancelled(ctx_, runner_, task_));
  EXPECT_EQ(notices_->Count(), 0u);
}

TEST_F(StatusTest, FailedSetupIsReportedEverywhereUnlessTheJobIsBeingStopped) {
  // A timeout of zero gives a context that has already ended, so FailSetup stops after its log
  // line. The task stays "running" for the second call.
  Fail(ctx_.WithTimeout(0s));
  EXPECT_EQ(StatusOf(task_), "running");

  Fail(ctx_);
  EXPECT_EQ(StatusOf(task_), "failed");
  // Exactly one event: the stopped call above stored none.
  EXPECT_THAT(Events(task_, "error"), ElementsAre(json::Object{{"error", "bad [global/TOKEN]"}}));
  EXPECT_TRUE(TaskLogOf("A-1").ends_with("\n[skills] bad [global/TOKEN] — the task cannot run without it\n"));
  EXPECT_EQ(notices_->Of<notify::TaskFailed>().at(0).ErrorContext, "bad [global/TOKEN]");
  EXPECT_TRUE(notices_->Of<notify::TaskStateChanged>().at(0).Final);
  // FailSetup has only deferred the hook, which runs in RunAfterJob.
  EXPECT_TRUE(workflow_->Outcomes.empty());
  RunAfterJob(ctx_, runner_, task_);
  EXPECT_THAT(workflow_->Outcomes, ElementsAre(false));
}

// As one that the network has lost: a statement waits for an answer that does not come.
TEST_F(StatusTest, AFinalStatusOutlastsADatabaseThatDoesNotAnswer) {
  test::FakeClock clock;
  // The run's context takes its time from the fake clock, so its timeouts pass only when the test
  // advances it.
  const CancelScope run = Context::Background(clock).WithCancel();
  // FOR UPDATE locks the task's row, so the writer's UPDATE waits until the returned transaction
  // is dropped.
  const auto hold_row = [&] {
    db::Tx holder = test::Must(db_.Pool().Begin(ctx_));
    test::Must(holder.Exec(ctx_, "SELECT 1 FROM tasks WHERE id = $1 FOR UPDATE", task_));
    return holder;
  };
  std::optional<db::Tx> holder(hold_row());
  std::optional<StatusWrite> written;
  {
    const std::jthread writer([&] { written = UpdateTaskStatus(run, runner_, task_, kStatusTest); });
    // The 15 s step ends the first try, and the 500 ms timer is the pause before the next. The
    // lock must be dropped before that pause is over, or the second try would hang as well.
    clock.AwaitAndAdvance(15s);
    clock.AwaitTimer(500ms);
    EXPECT_TRUE(log_.Contains("Run waits for the database"));
    holder.reset();
    clock.Advance(500ms);
  }
  EXPECT_EQ(written, StatusWrite::kWritten);
  EXPECT_EQ(StatusOf(task_), "test");

  // A stopping run makes one try, and leaves the task to its job.
  db_.Exec("UPDATE tasks SET status = 'running'");
  holder.emplace(hold_row());
  // Cancelled before the write begins: the one try goes unanswered under an ended context, which
  // gives kUnreached rather than kFailed.
  run.Cancel();
  {
    const std::jthread writer([&] { written = UpdateTaskStatus(run, runner_, task_, kStatusTest); });
    clock.AwaitAndAdvance(15s);
  }
  EXPECT_EQ(written, StatusWrite::kUnreached);
  holder.reset();
  EXPECT_EQ(StatusOf(task_), "running");
}

TEST_F(StatusTest, NoSecretReachesAnEvent) {
  // The secret holds a quote and angle brackets, which an encoder may escape. It is found because
  // redaction sees the plain texts inside the payload, nested arrays included, while the number
  // passes unchanged.
  vault_.Put("global/ODD", "quoted\"<value>");
  EmitRun(ctx_, runner_, task_, 0, "found", {{"count", 2}, {"names", json::Array{"a", "a quoted\"<value>"}}});
  EXPECT_THAT(Events(task_, "found"),
              ElementsAre(json::Object{{"count", 2}, {"names", json::Array{"a", "a [global/ODD]"}}}));
}

TEST_F(StatusTest, OnlyTheLastHookRunsAndOnlyOnce) {
  // The second call replaces the first, so true is what remains. The first RunAfterJob uses it up
  // and the second finds nothing to run.
  DeferWorkflowGate(runner_, task_, false);
  DeferWorkflowGate(runner_, task_, true);
  RunAfterJob(ctx_, runner_, task_);
  RunAfterJob(ctx_, runner_, task_);
  EXPECT_THAT(workflow_->Outcomes, ElementsAre(true));
}

TEST_F(StatusTest, NewestBlockingQuestionSuspendsTheTask) {
  const auto ask = [&](std::string_view severity, const std::string& action) {
    return db_.Insert(
        "decision_points",
        {{"task_id", task_}, {"kind", "publish"}, {"severity", severity}, {"proposed_action", action}});
  };
  ask("blocking", "older");
  // The secret sits across the cut. Redacted first, the action is 195 letters and
  // "[global/TOKEN]"; cut to 200 characters, it ends in "[glob". Cutting first would leave a piece
  // of the secret that redaction could not recognise. The two-byte letters show that the cut
  // counts characters, not bytes.
  const int64_t question = ask("blocking", Repeat("é", 195) + "s3cr3t-value");
  // Inserted last, yet it must not be picked, since it does not block.
  ask("non_blocking", "newer");
  // Open questions do not count while the gate is off. Turning it on takes both the setting and
  // the KelmLanes capability, as the next checks show.
  EXPECT_FALSE(CheckOpenGate(ctx_, runner_, task_));

  db_.SetSetting("side_effect_gate", true);
  EXPECT_FALSE(GateEnabled(ctx_, runner_));
  runner_.Caps.KelmLanes = true;
  EXPECT_TRUE(GateEnabled(ctx_, runner_));

  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  SuspendForGate(ctx_, runner_, task_, run, CheckOpenGate(ctx_, runner_, task_).value(),
                 TaskLog::Open(runner_.Log, "A-1"));
  const std::string reason = "awaiting approval: publish — " + Repeat("é", 195) + "[glob";
  EXPECT_EQ(
      db_.Count("tasks WHERE status = 'pending' AND suspended_reason = $1 AND suspended_at = updated_at",
                reason),
      1);
  EXPECT_EQ(TaskLogOf("A-1"), fmt::format("\n[gate] {} — task suspended (decision #{})\n", reason, question));

  // The run was closed by the first suspension, so its error_log must still name that question and
  // not 999.
  SuspendForGate(ctx_, runner_, task_, run, {.ID = 999});
  EXPECT_EQ(db_.Get<std::string>("SELECT error_log FROM task_runs WHERE status = 'failed'"),
            fmt::format("suspended for gate #{}", question));
}

}  // namespace
}  // namespace qv::runner
