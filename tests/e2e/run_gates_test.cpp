#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/url.h"
#include "e2e/task_fixture.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kPlan =
    R"({"summary": "Write greeting_text", "steps": ["write it"], "files_to_touch": ["greeting.txt"]})";
const CallMatch kPlanning{.Contains = "PLANNING MODE"};

class RunGatesUnixTest : public TaskFixture {
 protected:
  void Press(std::string_view data) {
    bot_.Push({{"callback_query",
                json::Object{{"id", "press-1"},
                             {"data", std::string(data)},
                             {"message", json::Object{{"message_id", 9},
                                                      {"chat", json::Object{{"id", BotFake::kChat}}}}}}}});
  }

  // The plan card as it finally went out, once it has.
  url::Values AwaitCard() {
    url::Values card;
    EXPECT_TRUE(Eventually([&] {
      for (const RecordedRequest& request : bot_.Http().Requests(BotFake::kSend)) {
        const url::Values form = url::Values::Parse(request.Body);
        if (form.Has("reply_markup") && !form.Has("parse_mode")) card = form;
      }
      return !card.empty();
    }));
    return card;
  }

  json::Value Signal(const FiledTask& task) const {
    return db_.Get<json::Value>(
        "SELECT payload FROM task_events WHERE task_id = $1 AND event_type = 'reality_signal'", task.ID);
  }
};

TEST_F(RunGatesUnixTest, ACodingRunIsScoredAndALowScoreAbstainsBeforeTheAgent) {
  const int64_t repo = AddHostedRepo();
  agent_.Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", repo}, {"title", "Greet in greeting.txt"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  const json::Value signal = Signal(task);
  ASSERT_EQ(signal["evidence"].Items().size(), 4U);
  EXPECT_EQ(signal["evidence"][2]["note"].String(),
            fmt::format("no open PR on {} (checked 0 open PRs)", BranchOf(task)));
  EXPECT_GT(signal["score"].Int(), 0);
  EXPECT_EQ(db_.Get<int64_t>("SELECT reality_score FROM tasks WHERE id = $1", task.ID),
            signal["score"].Int());
  EXPECT_THAT(TaskLog(task),
              HasSubstr(fmt::format("[reality_gate] score={} confidence=", signal["score"].Int())));
  EXPECT_THAT(agent_.Calls(FreshAttemptOf(task)).at(0).Text(),
              HasSubstr(fmt::format("## Reality Signal: {}/100 (confidence: {})", signal["score"].Int(),
                                    signal["confidence"].String())));

  db_.SetSetting("reality_abstain_threshold", 101);
  const FiledTask abstained = RunTask({{"repo_id", repo}, {"title", "Greet again"}});
  EXPECT_EQ(worker_.StatusOf(abstained), "failed");
  EXPECT_THAT(agent_.Calls(FreshAttemptOf(abstained)), IsEmpty());
  EXPECT_THAT(TaskLog(abstained), HasSubstr("[abstain] reality score"));
}

TEST_F(RunGatesUnixTest, AnApprovedPlanCardBindsThePrompt) {
  db_.SetSetting("plan_gate_enabled", true);
  RefuseBadMarkdown();
  agent_.Always(kPlanning, Script().ClaudeSucceeds(kPlan));
  agent_.Once(kAttempt, Greets());
  const FiledTask task =
      worker_.Submit({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"mode", "interactive"}});

  const url::Values card = AwaitCard();
  EXPECT_THAT(card.Get("text"), HasSubstr("*Summary:* Write greeting_text"));
  EXPECT_THAT(card.Get("reply_markup"), HasSubstr(fmt::format("plan_approve:{}", task.ID)));
  Press(fmt::format("plan_approve:{}", task.ID));
  AwaitIdle();

  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_THAT(agent_.Calls(kAttempt).at(0).Text(), HasSubstr("HUMAN-APPROVED CONTRACT"));
  EXPECT_THAT(TaskLog(task), HasSubstr("[plan_gate] approved by operator"));
  EXPECT_EQ(db_.Count(fmt::format("task_runs WHERE task_id = {} AND status = 'approved'", task.ID)), 1);
}

TEST_F(RunGatesUnixTest, ScopeCreepOutsideTheApprovedPlanSendsTheAgentBackWithTheHint) {
  db_.SetSetting("plan_gate_enabled", true);
  RefuseBadMarkdown();
  agent_.Always(kPlanning, Script().ClaudeSucceeds(kPlan));
  agent_.Once(kAttempt,
              Script().Write("greeting.txt", "hello").Write("notes.txt", "aside").ClaudeSucceeds("Greeted."));
  agent_.Once(kAttempt, Script().Delete("notes.txt").ClaudeSucceeds("Kept to the plan."));
  const FiledTask task =
      worker_.Submit({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"mode", "interactive"}});
  AwaitCard();
  Press(fmt::format("plan_approve:{}", task.ID));
  AwaitIdle();

  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  const std::vector<AgentCall> attempts = agent_.Calls(kAttempt);
  ASSERT_EQ(attempts.size(), 2U) << TaskLog(task);
  EXPECT_THAT(attempts[0].Text(), Not(HasSubstr("Scope Creep")));
  EXPECT_THAT(attempts[1].Text(), HasSubstr("## PR Preflight Failed — Scope Creep"));
  EXPECT_THAT(attempts[1].Text(), HasSubstr("Out-of-scope files: notes.txt\n"));
  const std::vector<std::string> events = EventTypes(task);
  EXPECT_THAT(events, Contains("pr_preflight_fail"));
  EXPECT_THAT(events, Contains("pr_preflight_pass"));
  EXPECT_THAT(TaskLog(task), HasSubstr("[pr_preflight] FAIL — "));
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello");
  EXPECT_THAT(host_.Origin().Git({"ls-tree", "--name-only", BranchOf(task)}), Not(HasSubstr("notes.txt")));
}

TEST_F(RunGatesUnixTest, ARejectedPlanFailsAndACancelledWaitStaysCancelled) {
  db_.SetSetting("plan_gate_enabled", true);
  RefuseBadMarkdown();
  agent_.Always(kPlanning, Script().ClaudeSucceeds(kPlan));
  const int64_t repo = AddHostedRepo();
  const FiledTask rejected = worker_.Submit({{"repo_id", repo}, {"title", "Greet"}, {"mode", "interactive"}});
  AwaitCard();
  Press(fmt::format("plan_reject:{}", rejected.ID));
  AwaitIdle();
  EXPECT_EQ(worker_.StatusOf(rejected), "failed");
  EXPECT_EQ(db_.Get<std::string>("SELECT suspended_reason FROM tasks WHERE id = $1", rejected.ID),
            "plan rejected by operator");

  const FiledTask cancelled = worker_.Submit({{"repo_id", repo}, {"title", "Wave"}, {"mode", "interactive"}});
  ASSERT_TRUE(Eventually([&] {
    return db_.Count(fmt::format("task_runs WHERE task_id = {} AND plan_json IS NOT NULL", cancelled.ID)) ==
           1;
  }));
  ASSERT_EQ(worker_.Web().Post(fmt::format("/api/tasks/{}/cancel", cancelled.ID)).Status, 200);
  AwaitIdle();
  EXPECT_EQ(worker_.StatusOf(cancelled), "cancelled");
  EXPECT_THAT(agent_.Calls(kAttempt), IsEmpty());
}

TEST_F(RunGatesUnixTest, AnOperatorMessageReachesTheNextPrompt) {
  agent_.Once(kAttempt, Greets());
  const FiledTask task = worker_.FileTask({{"repo_id", AddHostedRepo()}, {"title", "Greet"}});
  db_.Insert("task_messages",
             {{"to_task_key", task.Key}, {"to_task_id", task.ID}, {"body", "Use a capital H"}});
  worker_.Enqueue(task);
  AwaitIdle();
  EXPECT_THAT(agent_.Calls(kAttempt).at(0).Text(),
              HasSubstr("## User message(s) — newest human instruction\nUse a capital H"));
  EXPECT_THAT(TaskLog(task), HasSubstr("[operator] follow-up instruction delivered to the agent"));
}

}  // namespace
}  // namespace qv::test
