#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "gitops/testing.h"
#include "runner/coding/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::runner::coding {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

class AttemptsUnixTest : public CodingFixture {
 protected:
  static Script OutOfQuota() { return Script().Print("Claude AI usage limit reached\n").Hang(); }
  static Script Overflows() { return Script().ClaudeFails("Prompt is too long"); }

  // Without the calls of the system LLM, which runs elsewhere.
  std::vector<test::AgentCall> Calls() const {
    std::vector<test::AgentCall> calls = agent_.Calls();
    std::erase_if(calls, [&](const test::AgentCall& call) { return call.WorkDir != Worktree().Path(); });
    return calls;
  }
};

TEST_F(AttemptsUnixTest, AFailedCheckIsRetriedWithFeedbackInTheResumedSession) {
  SetRepo({{"test_cmd", "grep -q hello src/greeting.txt || { echo 'TypeError: no greeting'; exit 1; }"}});
  agent_.Once(Greets("helo")).Once(Greets());
  ASSERT_TRUE(Run());
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed Verification failed: [test] failed:\n"), "2 success"));
  EXPECT_EQ(Calls().at(1).ArgAfter("--resume"), "s-1");
  EXPECT_THAT(Calls().at(1).Text(),
              AllOf(HasSubstr("Python TypeError: no greeting"), Not(HasSubstr("Greet\n"))));
  EXPECT_EQ(EventsOf("error_classified").at(0)["source"], "verifier");
  EXPECT_EQ(EventsOf("context_selection").at(1)["manifest"]["mode"], "resume");
  EXPECT_EQ(EventsOf("token_usage_total").at(0)["total"], 2400);
}

TEST_F(AttemptsUnixTest, ARefusedCommitSendsTheAgentBack) {
  const test::GitRepo checkout = UseLocalRepo();
  // The operator's own signing program, which refuses a misspelt greeting. A hook would not run.
  const test::TempDir signing;
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL",
                            test::SigningConfig(signing.Path(), "grep -q hello src/greeting.txt || exit 1"));
  agent_.Once(Greets("helo")).Once(Greets());
  ASSERT_TRUE(Run());
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed commit failed: "), "2 success"));
  EXPECT_THAT(agent_.Calls().at(1).Text(),
              AllOf(HasSubstr("gpg failed to sign the data"), HasSubstr("without discarding the work")));
}

TEST_F(AttemptsUnixTest, AHardOrRepeatedFailureStopsTheRunEarlyAndKeepsTheWork) {
  struct Case {
    std::string_view Output;
    int64_t Attempts;
  };
  SetRepo({{"max_retries", 3}});
  for (const Case& c :
       {Case{"CONFLICT (content): in a.txt", 1}, {"TypeError: again", 2}, {"no known class", 3}}) {
    agent_.Always(Script().Write("half.txt", c.Output).ClaudeFails(c.Output));
    EXPECT_FALSE(Run());
    EXPECT_EQ(notices_->Of<notify::TaskFailed>().back().Attempts, c.Attempts) << c.Output;
    EXPECT_EQ(Worktree().Show("HEAD", "half.txt"), c.Output);
  }
  EXPECT_THAT(Worktree().Subjects().at(0), HasSubstr("WIP: Greet"));
  EXPECT_EQ(Status(), "failed");
  EXPECT_EQ(db_.Get("SELECT failed FROM daily_stats"), 3);
  EXPECT_FALSE(EventsOf("error_classified").at(0).Has("source"));
  EXPECT_TRUE(PostActionRan());
}

TEST_F(AttemptsUnixTest, ARepositoryThatAllowsNoAttemptFailsSayingWhy) {
  SetRepo({{"max_retries", 0}});
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "failed");
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  constexpr std::string_view kWhy = "allows no attempt: its max_retries is 0; set it to 1 or more";
  ASSERT_THAT(EventsOf("error"), SizeIs(1));
  EXPECT_THAT(EventsOf("error")[0]["error"].String(), HasSubstr(kWhy));
  EXPECT_THAT(Log(), HasSubstr(kWhy));
}

TEST_F(AttemptsUnixTest, TheTurnLimitIsTheJobsThenTheTasksAndReachingItResumesTheSession) {
  agent_.Once(Script().ClaudeAnswers({.Subtype = "error_max_turns", .IsError = true, .SessionID = "long"}))
      .Always(Greets());
  SetTask({{"git_flow", "patch"}});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Runs(), ElementsAre("1 failed max_turns reached, resuming", "2 success"));
  EXPECT_EQ(Calls().at(1).ArgAfter("--resume"), "long");

  SetTask({{"max_turns", 30}});
  ASSERT_TRUE(Run() && Run("max", 10) && Run("max", -1));
  EXPECT_THAT(Transform(Calls(), [](const auto& call) { return call.ArgAfter("--max-turns"); }),
              ElementsAre("50", "50", "30", "10", ""));
}

TEST_F(AttemptsUnixTest, ATaskWithoutAModelTakesTheRepositorysOnlyWhenItIsForTheSameVendor) {
  SetTask({{"claude_model", ""}, {"git_flow", "patch"}});
  SetRepo({{"claude_model", "claude-opus-4-6"}});
  agent_.Always(Greets());
  ASSERT_TRUE(Run());
  // Chosen for another program, whose names this one does not know.
  SetRepo({{"agent_vendor", "openai"}});
  ASSERT_TRUE(Run());
  EXPECT_THAT(Transform(Calls(), [](const auto& call) { return call.ArgAfter("--model"); }),
              ElementsAre("claude-opus-4-6", ""));
}

TEST_F(AttemptsUnixTest, AContinuationResumesTheLatestSessionWithoutNewEvidence) {
  db_.Insert("task_runs", {{"task_id", task_}, {"session_id", "earlier"}, {"status", "success"}});
  SetTask({{"is_continuation", true}, {"mode", "interactive"}});
  agent_.Always(Greets());
  ASSERT_TRUE(Run());
  EXPECT_EQ(Calls().at(0).ArgAfter("--resume"), "earlier");
  EXPECT_THAT(EventsOf("repo_map_built"), IsEmpty());
  EXPECT_EQ(db_.Count("tasks WHERE is_continuation"), 0);
}

TEST_F(AttemptsUnixTest, TheFirstOverflowIsCompactedAndTheSecondLeavesTheModel) {
  SetTask({{"backup_model", "second"}});
  agent_.Always({.Contains = "## Prior attempts"}, Script().ClaudeSucceeds("Next step: greet."))
      .Always({.Contains = "--model first"}, Overflows())
      .Always(Greets());
  ASSERT_TRUE(Run()) << Log();
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed"), StartsWith("1 failed"), "1 success"));
  EXPECT_THAT(Calls().at(1).Text(), HasSubstr("Next step: greet."));
  EXPECT_THAT(EventsOf("context_selection").at(1)["manifest"]["provenance"].Items(), SizeIs(1));
  EXPECT_THAT(EventsOf("context_compacted"), SizeIs(1));
  EXPECT_EQ(EventsOf("model_switch").at(0)["reason_class"], "context_overflow");
}

TEST_F(AttemptsUnixTest, TheFourthAttemptStartsAfreshFromASummary) {
  SetRepo({{"max_retries", 5}, {"test_cmd", "false"}});
  agent_.Always({.Contains = "## Prior attempts"}, Script().ClaudeSucceeds("Next step: greet."))
      .Always(Greets());
  EXPECT_FALSE(Run());
  EXPECT_THAT(Transform(Calls(), [](const auto& call) { return call.ArgAfter("--resume"); }),
              ElementsAre("", "s-1", "s-1", "", "s-1"));
  EXPECT_EQ(CountOf(Log(), "[auto-compact] OK"), 1U);
}

TEST_F(AttemptsUnixTest, AQuotaMovesTheTaskToItsBackupWithTheWorkAndAHandover) {
  SetTask({{"backup_model", "second"}});
  SetRepo({{"max_retries", 1}});
  agent_.Once(Script().Write("half.txt", "half").Print("Claude AI usage limit reached\n").Hang())
      .Once(Greets());
  ASSERT_TRUE(Run()) << Log();
  EXPECT_THAT(
      Calls().at(1).Text(),
      AllOf(HasSubstr("--model second"), HasSubstr("switched away: quota_exhausted"), HasSubstr("half.txt")));
  EXPECT_EQ(host_.Origin().Show(kBranch, "half.txt"), "half");
  EXPECT_THAT(host_.PullRequests().at(0).Body,
              AllOf(HasSubstr("- Tests: Skipped\n\n### Metrics\n- Failover: first → second\n- Attempts: 1\n"),
                    EndsWith("*Generated by autonomous agent (failover: first → second)*")));
  EXPECT_THAT(
      db_.All<std::string>("SELECT concat_ws(' ', model, step_index, status) FROM task_runs ORDER BY id"),
      ElementsAre("first 0 failed", "second 1 success"));
  EXPECT_EQ(EventsOf("progress").at(1)["backup_model"], true);
  EXPECT_THAT(EventsOf("cost_update"), IsEmpty());
}

TEST_F(AttemptsUnixTest, ARateLimitIsRetriedWithoutUsingUpAnAttempt) {
  const test::ScopedEnv pause("ROTATION_MAX_WAIT_S", "1");
  SetRepo({{"max_retries", 1}});
  agent_.Once(Script().PrintErr("429 Too Many Requests\n").Exit(1)).Once(Greets());
  ASSERT_TRUE(Run()) << Log();
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed rate_limited"), "1 success"));
  // The log tells the retry apart from the attempt that it repeats.
  EXPECT_THAT(Log(),
              AllOf(HasSubstr("[Attempt 1] RATE LIMITED"), HasSubstr("\nAttempt 1 (retry 1) — exit=0 ")));
  EXPECT_EQ(CountOf(Log(), "\nAttempt 1 — exit="), 1U);
}

TEST_F(AttemptsUnixTest, ARejectedKeyIsNotTriedAgain) {
  config_.Set("ANTHROPIC_API_KEY", "sk-ant-test-key");
  agent_.Always(Script().ClaudeFails("Invalid API key"));
  EXPECT_FALSE(Run("api"));
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed Anthropic rejected the API key")));
}

TEST_F(AttemptsUnixTest, ClaudeCodesRefusalToWorkForRootFailsTheTaskAtOnceWithTheFix) {
  agent_.Always(Script()
                    .PrintErr("--dangerously-skip-permissions cannot be used with root/sudo privileges for "
                              "security reasons\n")
                    .Exit(1));
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "failed");
  EXPECT_THAT(Runs(),
              ElementsAre("1 failed Claude Code will not run unattended as root (it refuses "
                          "--dangerously-skip-permissions): run the worker as an ordinary user, which "
                          "`scripts/start` does when that user starts it"));
  EXPECT_THAT(Calls(), SizeIs(1));
}

TEST_F(AttemptsUnixTest, WithEveryModelCoolingTheTaskIsParkedAndFailsAtTheCap) {
  // The profile's other step is on a vendor that is switched off.
  SetTask({{"backup_vendor", "pi"}, {"backup_model", "p/m"}});
  agent_.Always(OutOfQuota());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "queued");
  EXPECT_GT(runner_.Parked.Take(task_).value_or(0s), 29min);
  EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
  EXPECT_FALSE(PostActionRan());

  SetTask({{"quota_wait_s", 21000}});
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "failed");
  EXPECT_FALSE(runner_.Parked.Take(task_));
  EXPECT_THAT(notices_->Of<notify::TaskFailed>().at(0).ErrorContext,
              StartsWith("rotation_exhausted: every model"));
}

TEST_F(AttemptsUnixTest, AnOpenApprovalGateSuspendsTheTaskWithoutAnOutcome) {
  runner_.Caps.KelmLanes = true;
  db_.SetSetting("side_effect_gate", true);
  db_.Insert(
      "decision_points",
      {{"task_id", task_}, {"kind", "publish"}, {"severity", "blocking"}, {"proposed_action", "post it"}});
  agent_.Always(Greets());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "pending");
  EXPECT_THAT(Calls(), SizeIs(1));
  EXPECT_THAT(Calls().at(0).Text(), HasSubstr("/gate"));
  EXPECT_THAT(EventsOf("token_usage_total"), IsEmpty());
  EXPECT_THAT(host_.PullRequests(), IsEmpty());
}

TEST_F(AttemptsUnixTest, NoAgentStartsWhenTheSelectionCannotBeStored) {
  db_.Exec("ALTER TABLE task_events ADD CHECK (event_type <> 'context_selection')");
  EXPECT_FALSE(Run());
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_THAT(Runs(), ElementsAre(StartsWith("1 failed context selection manifest could not be persisted: "),
                                  StartsWith("2 failed")));
}

TEST_F(AttemptsUnixTest, ARunThatCannotStartFailsItsTaskAndTellsItsWorkflow) {
  const auto expect_failure = [&](std::string_view error) {
    SetTask({{"status", "running"}});
    EXPECT_FALSE(Run());
    EXPECT_EQ(Status(), "failed") << error;
    EXPECT_THAT(EventsOf("error").back()["error"].String(), HasSubstr(error));
    EXPECT_TRUE(runner_.AfterJob.Take(task_)) << error;
  };
  SetTask({{"skill_ids", json::Array{99}}});
  expect_failure("attached skill #99 no longer exists");
  SetRepo({{"provider", "local"}, {"gitea_url", config_.Root().Path("nowhere")}});
  expect_failure("nowhere");
  EXPECT_THAT(notices_->Texts().back(), StartsWith("❌ *AB-1* crashed\n```\n"));
  db_.Exec("ALTER TABLE repos RENAME COLUMN lint_cmd TO gone");
  expect_failure("could not read the repository");
  SetTask({{"agent_vendor", "pi"}});
  expect_failure("vendor_disabled");
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

TEST_F(AttemptsUnixTest, AShutdownLeavesTheTaskToTheNextStartWithItsWorkSaved) {
  agent_.Once(Script().Write("half.txt", "half").Signal("working").Hang()).Once(Greets());
  std::jthread stop([&] {
    agent_.AwaitSignal("working");
    job_.Cancel();
  });
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "running");
  EXPECT_EQ(notices_->Count(), 1U);
  EXPECT_EQ(db_.Count("daily_stats"), 0);

  ASSERT_TRUE(RunTask(ctx_, runner_, task_, "max", std::nullopt));
  EXPECT_EQ(host_.Origin().Show(kBranch, "half.txt"), "half");
}

}  // namespace
}  // namespace qv::runner::coding
