/*
 * Runs the gate against a test database and checks both the returned answers and the rows left
 * behind. The fixture supplies one running task, a log capture and an enqueuer that counts its
 * calls. Tests of a resolution first open a decision through Blocked and then close it through
 * Resolve. Failures are provoked inside the database, by a dropped table or by triggers that
 * raise, so the real transactions have to undo their work.
 */
#include "gates/sideeffect/sideeffect.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::sideeffect {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The classifier gives this text the blocking kind "send_message", so with the setting on it opens
// a decision.
constexpr std::string_view kEmail = "send the cover letter email to the recruiter";

// The task starts as running in the repository "alpha". Tests that need another state write it to
// the row themselves.
class SideEffectGateTest : public ::testing::Test {
 protected:
  SideEffectGateTest() {
    repo_ = db_.InsertRepo({{"name", "alpha"}});
    task_ = db_.InsertTask({{"task_key", "SE-1"}, {"repo_id", repo_}, {"status", "running"}});
  }

  Result<GateResult> Raise(std::string_view action, const json::Object& payload = {}) const {
    return RaiseGate(ctx_, db_.Pool(), log_.Logger(), task_, "SE-1", action, payload);
  }

  // Turns the setting on and opens a new decision on each call, so a test may call it again after
  // resolving the first.
  GateResult Blocked() const {
    db_.SetSetting(kSetting, true);
    GateResult result = test::Must(Raise(kEmail, {{"to", "recruiter@example.com"}}));
    EXPECT_EQ(result.Decision, "blocked");
    return result;
  }

  json::Object Resolve(int64_t id, std::string_view decision,
                       const std::optional<json::Object>& edited = {}) {
    return test::Must(
        ResolveDecision(ctx_, db_.Pool(), id, decision, "Looks fine.", edited, "operator", enqueue_));
  }

  const Context ctx_ = Context::Background();
  test::LogCapture log_;
  test::Database db_;
  int64_t repo_ = 0;
  int64_t task_ = 0;
  // Atomic because the test with two operators may call the enqueuer from either thread.
  std::atomic<int> enqueued_{0};
  // Succeeds by default. A test can assign another function before it calls Resolve, which passes
  // on whatever is held here.
  Enqueuer enqueue_ = [this](const Context&, int64_t) -> Status {
    ++enqueued_;
    return {};
  };
};

TEST_F(SideEffectGateTest, TheSettingIsReadAsTheRunnerReadsIt) {
  struct Case {
    std::optional<json::Value> Stored;
    bool On;
  };
  // Strings count as well as booleans: "yes", "on" and "true" switch the gate on, while "nope"
  // leaves it off, as does a missing row.
  for (const Case& c :
       {Case{std::nullopt, false}, Case{json::Value(false), false}, Case{json::Value(true), true},
        Case{json::Value("yes"), true}, Case{json::Value("on"), true}, Case{json::Value("true"), true},
        Case{json::Value("nope"), false}}) {
    SCOPED_TRACE(c.Stored ? json::Encode(*c.Stored) : "absent");
    // Removes the previous case's value, without which the absent case could not be told from a
    // stored one.
    db_.Exec("DELETE FROM settings WHERE key = $1", kSetting);
    if (c.Stored) db_.SetSetting(kSetting, *c.Stored);
    // The action has to be a blocking one. A harmless one would be allowed in either state and
    // show nothing about the setting.
    const GateResult result = test::Must(Raise("wire 5000 dollars to the supplier"));
    EXPECT_EQ(result.Decision, c.On ? "blocked" : "allow");
    // The kind proves that the setting allowed the action and not the classifier.
    if (!c.On) {
      EXPECT_EQ(result.Kind, "disabled");
    }
  }
  // Of the seven cases four are on: true, "yes", "on" and "true". Each opened one decision, and
  // the other three opened none.
  EXPECT_EQ(db_.Count("decision_points"), 4);
}

TEST_F(SideEffectGateTest, AnUnreadableSettingFailsTheRequest) {
  // A missing table makes the read itself fail, unlike a missing row, which means off.
  db_.Exec("DROP TABLE settings");
  EXPECT_FALSE(Raise(kEmail).has_value());
  EXPECT_EQ(db_.Count("decision_points"), 0);
}

TEST_F(SideEffectGateTest, AHarmlessActionIsAllowedAndRecorded) {
  db_.SetSetting(kSetting, true);
  const GateResult result = test::Must(Raise("summarise the open issues"));
  EXPECT_EQ(result.Decision, "allow");
  EXPECT_EQ(result.DecisionID, 0);
  EXPECT_EQ(db_.Count("decision_points"), 0);
  // ResolveDecision writes events of the same type, and auto_allow marks those that needed no
  // operator.
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'gate_resolved' AND (payload->>'auto_allow')::boolean"),
            1);
}

TEST_F(SideEffectGateTest, ABlockingActionOpensADecisionAndAsksTheOperator) {
  const GateResult result = Blocked();
  EXPECT_EQ(result.Kind, "send_message");
  // 16 bytes are 128 bits. At 6 bits a character that takes 21 full characters and one for the
  // last 2 bits, so 22 without padding.
  EXPECT_THAT(result.ResumeToken, SizeIs(22));
  EXPECT_THAT(result.Message, HasSubstr("The task is now SUSPENDED"));
  EXPECT_EQ(db_.Get<std::string>("SELECT resume_token FROM decision_points WHERE id = $1 AND status = 'open'",
                                 result.DecisionID),
            result.ResumeToken);
  EXPECT_EQ(db_.Get<std::string>("SELECT payload->>'to' FROM decision_points"), "recruiter@example.com");
  EXPECT_THAT(db_.Get<std::string>(
                  "SELECT body FROM task_messages WHERE to_task_key = 'operator' AND kind = 'request'"),
              HasSubstr(fmt::format("(decision #{})", result.DecisionID)));
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'gate_raised'"), 1);

  // A limit of 0 falls back to the default and does not ask for an empty list.
  const std::vector<OpenDecision> open = test::Must(ListOpenDecisions(ctx_, db_.Pool(), 0));
  // Stops the test on an empty list, before open[0] is read.
  ASSERT_THAT(open, SizeIs(1));
  EXPECT_EQ(open[0].TaskKey, "SE-1");
  EXPECT_EQ(open[0].ProposedAction, kEmail);
  // The row does hold a token, as checked above, but the list leaves it out.
  EXPECT_EQ(open[0].ResumeToken, "");
}

// The decision point and its event are written together: a failure of the event, as an outage would bring
// it, leaves no decision that the inbox would show and no event told of. A failed request to the operator
// still leaves both.
TEST_F(SideEffectGateTest, ADecisionIsStoredWithItsEventOrNotAtAll) {
  db_.SetSetting(kSetting, true);
  db_.Exec(R"(CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'injected failure'; END $$)");
  // Refuses the gate_raised event alone. That event is written after the decision and the request,
  // so both inserts have already succeeded when it fails, and the zero counts below show that they
  // were rolled back.
  db_.Exec(R"(CREATE TRIGGER refuse_gate_event BEFORE INSERT ON task_events FOR EACH ROW
      WHEN (NEW.event_type = 'gate_raised') EXECUTE FUNCTION refuse_write())");
  EXPECT_FALSE(Raise(kEmail).has_value());
  EXPECT_EQ(db_.Count("decision_points"), 0);
  EXPECT_EQ(db_.Count("task_messages"), 0);

  // The first trigger has to go, or the event would fail again and hide what a refused message
  // does.
  db_.Exec("DROP TRIGGER refuse_gate_event ON task_events");
  db_.Exec(
      "CREATE TRIGGER refuse_message BEFORE INSERT ON task_messages FOR EACH ROW EXECUTE FUNCTION "
      "refuse_write()");
  // The request fails inside its nested transaction, so the decision and its event are still
  // committed and the agent is still blocked.
  const GateResult result = test::Must(Raise(kEmail));
  EXPECT_EQ(result.Decision, "blocked");
  EXPECT_EQ(db_.Count("decision_points WHERE status = 'open'"), 1);
  EXPECT_EQ(
      db_.Count("task_events WHERE event_type = 'gate_raised' AND (payload->>'decision_id')::bigint = $1",
                result.DecisionID),
      1);
  EXPECT_EQ(db_.Count("task_messages"), 0);
  // The warning is the sign that the operator was not written to, since the result itself looks
  // like any other blocked one.
  EXPECT_THAT(log_.Text(), HasSubstr("gate request message failed"));
}

TEST_F(SideEffectGateTest, ASecretInTheRequestIsNeitherStoredNorShown) {
  // Two ways of finding a secret are covered: a value that is known because the vault holds it,
  // and a token that is in no vault and is recognised by its form, "ghp_" and 36 characters.
  test::ScopedSecrets secrets({{"global/SMTP_PASSWORD", "hidden-smtp-value-0123"}});
  db_.SetSetting(kSetting, true);
  const GateResult result = test::Must(
      Raise(std::string(kEmail) + " with password hidden-smtp-value-0123 and ghp_" + std::string(36, 'a'),
            {{"auth", "hidden-smtp-value-0123"}}));
  ASSERT_EQ(result.Decision, "blocked");
  // Covers the three tables RaiseGate writes to, with the payload column of each.
  for (const char* stored : {"SELECT proposed_action || payload::text FROM decision_points",
                             "SELECT body || payload::text FROM task_messages",
                             "SELECT string_agg(payload::text, ' ') FROM task_events"}) {
    const std::string text = db_.Get<std::string>(stored);
    // The words around the secret must survive. Without this check an empty text would pass the
    // two below.
    EXPECT_THAT(text, HasSubstr("with password ")) << stored;
    EXPECT_THAT(text, Not(HasSubstr("hidden-smtp-value"))) << stored;
    EXPECT_THAT(text, Not(HasSubstr("ghp_aaaa"))) << stored;
  }
}

TEST_F(SideEffectGateTest, AResolutionRequeuesTheTaskAsAContinuationWithTheVerdict) {
  const GateResult gate = Blocked();
  // Puts the task in the state of one that waits for approval, because raising the gate leaves its
  // row as it was. The reason must be gone after the resolution.
  db_.Exec("UPDATE tasks SET status = 'pending', suspended_reason = 'awaiting approval' WHERE id = $1",
           task_);
  // This run has no finish time, so the resolution has to close it.
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  // A namesake in another repository is at work and holds its own lease.
  db_.InsertTask(
      {{"task_key", "SE-1"}, {"repo_id", db_.InsertRepo({{"name", "beta"}})}, {"status", "running"}});
  db_.Exec(
      "INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ('alpha', 'SE-1', now() + interval '1 "
      "hour'), ('beta', 'SE-1', now() + interval '1 hour')");

  // An edit goes through all the steps of a resolution and also replaces the payload, so the
  // checks below cover the task, its run, the leases, the decision and the message.
  const json::Object answer = Resolve(gate.DecisionID, "edit", json::Object{{"to", "hr@example.com"}});
  EXPECT_EQ(json::Value(answer)["ok"], true);
  EXPECT_EQ(json::Value(answer)["status"], "edited");
  EXPECT_EQ(json::Value(answer)["enqueued"], true);
  EXPECT_EQ(enqueued_, 1);
  EXPECT_EQ(db_.Get<std::string>("SELECT status || ' ' || is_continuation::text || ' ' || "
                                 "COALESCE(suspended_reason, '-') FROM tasks WHERE id = $1",
                                 task_),
            "pending true -");
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM task_runs WHERE id = $1", run), "failed");
  // Both leases carry the key "SE-1". Releasing by key alone would have taken the namesake's lease
  // too.
  EXPECT_EQ(db_.Get<std::string>("SELECT string_agg(repo_name, ',') FROM repo_locks"), "beta");
  EXPECT_EQ(db_.Get<std::string>("SELECT payload->>'to' FROM decision_points"), "hr@example.com");
  const std::string body =
      db_.Get<std::string>("SELECT body FROM task_messages WHERE to_task_id = $1", task_);
  EXPECT_THAT(body, HasSubstr("APPROVED WITH EDITS"));
  EXPECT_THAT(body, HasSubstr(R"({"to":"hr@example.com"})"));

  // The refusal names the status from the first resolution, not the one now asked for.
  EXPECT_EQ(json::Value(Resolve(gate.DecisionID, "approve"))["reason"], "decision already edited");
  EXPECT_EQ(json::Value(Resolve(999999, "approve"))["reason"], "decision 999999 not found");
  // The decision is closed already, yet the answer is about the word, since that is checked before
  // the row is looked up.
  EXPECT_EQ(json::Value(Resolve(gate.DecisionID, "maybe"))["reason"], "unknown decision 'maybe'");
  // None of the three refused calls reached the enqueuer.
  EXPECT_EQ(enqueued_, 1);
}

TEST_F(SideEffectGateTest, ARejectionStillRequeuesButACancelledTaskStaysCancelled) {
  GateResult gate = Blocked();
  EXPECT_EQ(json::Value(Resolve(gate.DecisionID, "reject"))["enqueued"], true);
  EXPECT_THAT(db_.Get<std::string>("SELECT body FROM task_messages WHERE to_task_id = $1", task_),
              HasSubstr("REJECTED"));
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task_), "pending");

  // The first decision is closed, so this opens a second one on the same task.
  gate = Blocked();
  db_.Exec("UPDATE tasks SET status = 'cancelled' WHERE id = $1", task_);
  // The operator's answer is accepted and the decision closed, but the task is not brought back.
  const json::Value answer = Resolve(gate.DecisionID, "approve");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["enqueued"], false);
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task_), "cancelled");
  // The one call came from the rejection. The cancelled task added none.
  EXPECT_EQ(enqueued_, 1);
}

TEST_F(SideEffectGateTest, AFailedQueueRequestKeepsTheResolution) {
  const GateResult gate = Blocked();
  // Stands for a queue that cannot be reached. It is called after the commit, so its error cannot
  // undo the decision and shows as enqueued false.
  enqueue_ = [](const Context&, int64_t) -> Status { return Error("dashboard unreachable"); };
  const json::Value answer = Resolve(gate.DecisionID, "approve");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["enqueued"], false);
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM decision_points"), "approved");
}

TEST_F(SideEffectGateTest, OfTwoConcurrentApprovalsOneWinsAndTheTaskIsQueuedOnce) {
  const GateResult gate = Blocked();
  // Sized before the threads start, so each holds a reference to its own element and none moves.
  std::vector<json::Value> answers(2);
  {
    // The jthreads join at the end of this block, so both answers are complete before they are
    // read.
    std::vector<std::jthread> operators;
    for (json::Value& answer : answers) {
      operators.emplace_back([&] { answer = Resolve(gate.DecisionID, "approve"); });
    }
  }
  // Which thread wins is open, so the test asks for exactly one success and then takes the reason
  // from the other answer.
  EXPECT_EQ(int(answers[0]["ok"].Bool()) + int(answers[1]["ok"].Bool()), 1);
  EXPECT_EQ(answers[0]["ok"].Bool() ? answers[1]["reason"] : answers[0]["reason"],
            "decision already approved");
  EXPECT_EQ(enqueued_, 1);
  // The loser left no trace: one message to the task and one event, both from the winner.
  EXPECT_EQ(db_.Count("task_messages WHERE to_task_id = $1", task_), 1);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'gate_resolved'"), 1);
}

}  // namespace
}  // namespace qv::sideeffect
