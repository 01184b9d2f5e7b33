/*
 * Drives the gate with a test database, a scripted agent and a fake clock. Run starts the gate on
 * a second thread, waits until the plan is stored and the poll sleep has begun, lets the test act,
 * and joins the thread before the answer is read. Tests whose gate returns without waiting call
 * RunPlanGate directly.
 */
#include "gates/plan/gate.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/invoke/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qv::plan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kAnswer =
    R"({"summary": "Add a greeting", "steps": ["write it"], "files_to_touch": ["hello.txt"]})";

class PlanGateTest : public test::InvocationFixture {
 protected:
  // The task starts with an approval already set, so a gate that did not clear it would go through
  // without waiting for the test's decision.
  PlanGateTest() {
    agent_.Always(test::Script().ClaudeSucceeds(kAnswer));
    db_.SetSetting("plan_gate_enabled", true);
    plan_task_ = db_.InsertTask({{"task_key", "PL-1"},
                                 {"status", "running"},
                                 {"mode", "interactive"},
                                 {"plan_approved_at", "2026-01-01T00:00:00Z"}});
  }

  runner::PlanGateArgs Args() const {
    return {.TaskID = plan_task_,
            .TaskKey = "PL-1",
            .Title = "Greet",
            .RepoName = "app",
            .TimeoutMinutes = 60,
            .WorktreePath = worktree_.Path(),
            .Backend = &vendors::Get("anthropic"),
            .TaskLog = [this](std::string_view text) { log_text_ += text; }};
  }

  // Runs the gate on the fake clock; `decide` acts once the plan is stored and the gate waits.
  std::optional<std::string> Run(const std::function<void()>& decide) {
    const CancelScope scope = Context::Background(clock_).WithCancel();
    // Points at a local of Run, so scope_ may be used only inside `decide`.
    scope_ = &scope;
    std::optional<std::string> answer;
    std::jthread gate([&] { answer = gate_.RunPlanGate(scope, runner_, Args()); });
    // Exactly one run with a plan must exist, so a test that calls Run twice has to delete the
    // first run in between.
    EXPECT_TRUE(test::Eventually([&] {
      return db_.Get<int64_t>("SELECT count(*) FROM task_runs WHERE task_id = $1 AND plan_json IS NOT NULL",
                              plan_task_) == 1;
    }));
    // The gate's 5 s sleep has to be pending before `decide` moves the clock, or the advance could
    // come too early to wake it.
    clock_.AwaitTimer(5s);
    decide();
    gate.join();
    return answer;
  }

  // The column is written before the clock moves, so the poll that wakes finds the decision. The
  // name is formatted in because an SQL parameter cannot stand for a column.
  void Decide(std::string_view column) {
    db_.Exec(fmt::format("UPDATE tasks SET {} = NOW() WHERE id = $1", column), plan_task_);
    clock_.Advance(5s);
  }

  std::string RunStatus() const {
    return db_.Get<std::string>("SELECT status FROM task_runs WHERE task_id = $1", plan_task_);
  }

  test::FakeClock clock_;
  test::TempDir worktree_;
  std::vector<Plan> sent_;
  PlanGate gate_{
      [this](const Context&, std::string_view, int64_t, const Plan& plan) { sent_.push_back(plan); }};
  int64_t plan_task_ = 0;
  // Mutable because the const Args makes the callback that appends to it; Run's tests read it only
  // after the gate's thread has ended.
  mutable std::string log_text_;
  const CancelScope* scope_ = nullptr;
};

TEST_F(PlanGateTest, SwitchedOffItAnswersEmptyAndStoresNothing) {
  db_.SetSetting("plan_gate_enabled", "no");
  EXPECT_EQ(gate_.RunPlanGate(ctx_, runner_, Args()), "");
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM task_runs WHERE task_id = $1", plan_task_), 0);
  EXPECT_TRUE(agent_.Calls().empty());
}

TEST_F(PlanGateTest, ApprovalBindsThePlanAfterAFreshDecision) {
  const auto answer = Run([&] { Decide("plan_approved_at"); });
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr("HUMAN-APPROVED CONTRACT"));
  EXPECT_THAT(*answer, HasSubstr("  - hello.txt"));
  EXPECT_EQ(RunStatus(), "approved");
  EXPECT_EQ(sent_.at(0).Summary, "Add a greeting");
  EXPECT_EQ(EventTypes(plan_task_), (std::vector<std::string>{"plan_pending", "plan_approved"}));
  EXPECT_THAT(agent_.Calls().back().Text(), HasSubstr("PLANNING MODE"));
  EXPECT_THAT(log_text_, HasSubstr("[plan_gate] approved by operator"));
}

TEST_F(PlanGateTest, RejectionOrSilenceFailsTheTask) {
  EXPECT_FALSE(Run([&] { Decide("plan_rejected_at"); }));
  EXPECT_EQ(StatusOf(plan_task_), "failed");
  EXPECT_EQ(db_.Get<std::string>("SELECT suspended_reason FROM tasks WHERE id = $1", plan_task_),
            "plan rejected by operator");
  EXPECT_EQ(RunStatus(), "failed");

  // The first round's rejection time stays in the task's row; the gate's own reset has to clear
  // it, or the second round would end as rejected.
  db_.Exec("DELETE FROM task_runs WHERE task_id = $1", plan_task_);
  db_.Exec("UPDATE tasks SET status = 'running' WHERE id = $1", plan_task_);
  // One hour is the gate's whole wait, so the sleeping poll wakes with the deadline reached and no
  // decision in the row.
  EXPECT_FALSE(Run([&] { clock_.Advance(1h); }));
  EXPECT_EQ(db_.Get<std::string>("SELECT suspended_reason FROM tasks WHERE id = $1", plan_task_),
            "plan approval timed out");
  EXPECT_EQ(Events(plan_task_, "plan_rejected").back()["reason"].String(), "timeout");
}

// The test itself sets the task's status, as on a cancel the gate closes only its run.
TEST_F(PlanGateTest, ACancelDuringTheWaitLeavesTheTaskCancelled) {
  EXPECT_FALSE(Run([&] {
    db_.Exec("UPDATE tasks SET status = 'cancelled' WHERE id = $1", plan_task_);
    scope_->Cancel();
  }));
  EXPECT_EQ(StatusOf(plan_task_), "cancelled");
  EXPECT_EQ(RunStatus(), "cancelled");
  EXPECT_TRUE(Events(plan_task_, "plan_rejected").empty());
}

// The trigger refuses the insert, so there is no run to close and the task is failed before the
// agent is called.
TEST_F(PlanGateTest, APlanningRunThatCannotBeStoredFailsTheTask) {
  db_.Exec(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no runs'; END $$ LANGUAGE "
      "plpgsql");
  db_.Exec("CREATE TRIGGER refuse BEFORE INSERT ON task_runs FOR EACH ROW EXECUTE FUNCTION refuse()");
  EXPECT_FALSE(gate_.RunPlanGate(ctx_, runner_, Args()));
  EXPECT_EQ(StatusOf(plan_task_), "failed");
  EXPECT_TRUE(agent_.Calls().empty());
}

}  // namespace
}  // namespace qv::plan
