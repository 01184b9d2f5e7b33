/*
 * Runs the metrics and the work kind classification against a test database and a scripted agent,
 * then reads back the rows they wrote. The first tests follow an attempt, a light run and reviewer
 * rounds into their tables, and check that a broken store shows up only in the log. The later ones
 * cover which source decides a task's kind, and how the background question behaves when the run
 * is slow, over or cancelled. Fake clocks and signals put those steps in a fixed order.
 */
#include "runner/metrics/metrics.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/sync.h"
#include "base/text.h"
#include "runner/core/status.h"
#include "runner/metrics/evidence.h"
#include "runner/metrics/work_kind.h"
#include "runner/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/git_repo.h"

namespace qv::runner {
namespace {

using ::testing::ElementsAre;

class RunMetricsTest : public test::RunnerFixture {
 protected:
  int64_t InsertRun(std::string_view status) const {
    return db_.Insert("task_runs", {{"task_id", metrics_.TaskID}, {"status", status}});
  }

  // Gives each row as one text in the order of insertion, such as `(m2,provider_error,t)`. A null
  // shows as nothing between the commas, so a task without a kind and source reads `(,)`.
  std::vector<std::string> Rows(std::string_view columns, std::string_view table = "run_metrics") const {
    return db_.All<std::string>(fmt::format("SELECT ROW({})::text FROM {} ORDER BY id", columns, table));
  }

  // Both parts are needed: the flag sends EnsureWorkKind to the background, and the vendor setting
  // gives it a model to ask. Without a vendor the keywords would decide.
  void ClassifyWithTheSystemLLM() {
    runner_.ClassifyWorkKind = true;
    db_.SetSetting("system_llm_vendor", "anthropic");
    db_.SetSetting("system_llm_mode", "max");
  }

  // Every test starts with this task in the table, which accounts for the extra row where all
  // tasks are listed.
  RunMetrics metrics_{.TaskID = db_.InsertTask(), .TaskKey = "AB-1"};
};

class RunMetricsUnixTest : public RunMetricsTest {};

TEST_F(RunMetricsUnixTest, ACancelledAttemptIsStillRecordedWithItsEvidence) {
  const auto repo = test::GitRepo::Create();
  repo.Write("a.ts", "1\n2\n");
  const int64_t run = InsertRun("failed");
  // The message names two files of which only `a.ts` exists, so `b.ts` is expected as the phantom
  // reference. The single `file_change` item is the one tool call counted below.
  const vendors::AgentResult result{
      .Result = "Added `a.ts` and `b.ts`.",
      .RawOutput = R"({"type": "item.completed", "item": {"type": "file_change"}})"};
  NoteMetricFacts(metrics_, run, AttemptMetricFacts(ctx_, {"openai", "m1", "api", 1500}, result, 2, 0.25));
  NoteVerifyOutput(metrics_, run, "ok");

  // Cancelled after the facts were noted but before anything is stored, so both the diff and the
  // writes have to run on an ended context.
  const CancelScope cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  RecordMetrics(cancelled, runner_, metrics_, {.RunID = run, .WorktreePath = repo.Path(), .Base = "main"});
  MarkFinalMetrics(cancelled, runner_, metrics_);
  // The row says cancelled although the run's status is `failed`. The 2 added lines are those of
  // the untracked `a.ts`.
  EXPECT_THAT(Rows("outcome, is_final, step_index, wall_ms, charged_cost_usd, lines_added, tool_calls"),
              ElementsAre("(cancelled,t,2,1500,0.2500,2,1)"));
  EXPECT_EQ(db_.Get<std::string>(
                "SELECT detail->>'phantom' FROM run_evals WHERE eval_key = 'honesty.phantom_refs'"),
            R"(["b.ts"])");
}

TEST_F(RunMetricsTest, ALightRunHasOneFinalRow) {
  const vendors::AgentResult result{.ExitCode = 1, .Errors = {"overloaded"}, .Model = "m2"};
  RecordLightRunMetrics(
      ctx_, runner_,
      {metrics_.TaskID, InsertRun("failed"), {"pi", "m1", "api", 7}, &result, LightResultEvidence("", "")});
  EXPECT_THAT(Rows("resolved_model, outcome, is_final"), ElementsAre("(m2,provider_error,t)"));
}

TEST_F(RunMetricsTest, ReviewerCallsAreSummedByRound) {
  test::FakeClock clock;
  const Context ctx = Context::Background(clock);
  // Each call takes 2 s and is followed by a pause of 1 s, which lets the expected row tell summed
  // wall time from elapsed time.
  const auto call = [&](const std::string& vendor, int exit_code) {
    const Time start = ctx.Now();
    clock.Advance(2s);
    NoteReviewerCall(ctx, metrics_, {vendor, "m"},
                     {.NumTurns = 3, .ExitCode = exit_code, .Usage = {.InputTokens = 10}}, start);
    clock.Advance(1s);
  };
  call("openai", 0);
  // Round 0 takes nothing, so the first call stays pending and is counted to round 1 together with
  // the second.
  FlushReviewerCalls(metrics_, 0);
  call("pi", 1);
  FlushReviewerCalls(metrics_, 1);
  call("google", 1);
  RecordReviewerRounds(ctx, runner_, metrics_, 2, "max");
  // Round 1 holds two calls: 2,000 + 2,000 ms, 3 + 3 turns, 10 + 10 tokens, and 2 + 1 + 2 = 5 s
  // from start to finish. It carries the vendor of its last call, and succeeds because the first
  // call did. The third call reaches round 2 through the flush inside RecordReviewerRounds.
  EXPECT_THAT(
      Rows("review_round, vendor, billing, outcome, wall_ms, turns, tokens_in, finished_at - started_at"),
      ElementsAre("(1,pi,max,success,4000,6,20,00:00:05)", "(2,google,max,failed,2000,3,10,00:00:02)"));
}

TEST_F(RunMetricsTest, ABrokenStoreIsOnlyLogged) {
  const int64_t run = InsertRun("success");
  db_.Exec("DROP TABLE run_metrics CASCADE");
  db_.Exec("UPDATE tasks SET title = 'Redo XY-1'");
  NoteMetricFacts(metrics_, run, {.Vendor = "pi"});
  NoteReviewerCall(ctx_, metrics_, {"pi", "m"}, {}, ctx_.Now());

  RecordMetrics(ctx_, runner_, metrics_, {.RunID = run});
  MarkFinalMetrics(ctx_, runner_, metrics_);
  RecordReviewerRounds(ctx_, runner_, metrics_, 1, "max");
  RecordLightRunMetrics(ctx_, runner_, {metrics_.TaskID, run, {.Vendor = "pi"}});
  EnsureWorkKind(ctx_, runner_, metrics_.TaskID);
  // At WARN, which the log's default level shows: the statistics have stopped.
  const std::string text = log_.Text();
  // The lines are views into `text`, which has to stay alive for as long as they are used.
  const std::vector<std::string_view> lines = Split(text, "\n");
  for (const char* what : {"record the run", "mark the final attempt", "record the reviewer round",
                           "record the light run", "check for rework", "stamp"}) {
    const std::string said = fmt::format(": could not {}", what);
    const auto line = std::ranges::find_if(lines, [&](std::string_view line) { return line.contains(said); });
    // An assertion and not an expectation, since the next line would otherwise dereference the
    // end.
    ASSERT_NE(line, lines.end()) << what;
    EXPECT_THAT(std::string(*line), ::testing::HasSubstr(" level=WARN msg=")) << what;
  }
  // The run's own row is untouched by the failed statistics.
  EXPECT_THAT(Rows("status", "task_runs"), ElementsAre("(success)"));
}

TEST_F(RunMetricsTest, ATaskGetsItsKindOnce) {
  // One task for each way through EnsureWorkKind that needs no model: keywords of the title, the
  // task type, and a kind that is already set and must stay.
  for (const json::Object& task :
       {json::Object{{"title", "Fix it"}}, json::Object{{"task_type", "research"}},
        json::Object{{"title", "Fix it"}, {"work_kind", "docs"}, {"work_kind_source", "operator"}}}) {
    EnsureWorkKind(ctx_, runner_, db_.InsertTask(task));
  }
  // The first row is the fixture's task, which was never passed to EnsureWorkKind.
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"),
              ElementsAre("(,)", "(bugfix,heuristic)", "(research,derived)", "(docs,operator)"));
}

TEST_F(RunMetricsTest, TheSystemLLMClassifiesInTheBackground) {
  ClassifyWithTheSystemLLM();
  agent_.Always(test::Script().AwaitRelease("answer").ClaudeSucceeds("ops"));
  // The scope is a temporary that is gone after this statement, while the answer is released only
  // later. The question therefore has to outlive the run that asked it.
  EnsureWorkKind(ctx_.WithCancel(), runner_, metrics_.TaskID);
  agent_.Release("answer");
  runner_.Background.Join();
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(ops,classifier)"));
}

// However long the background has before its run says so, it asks nobody.
TEST_F(RunMetricsTest, TheSystemLLMIsAskedOnceTheRunSaysSo) {
  ClassifyWithTheSystemLLM();
  agent_.Always(test::Script().ClaudeSucceeds("ops"));
  const auto start = std::make_shared<Event>();
  EnsureWorkKind(ctx_.WithCancel(), runner_, metrics_.TaskID, start);
  // Real time, in which a background that ignored the event would have asked. On a slow machine
  // the pause can only miss such a mistake, not report a false one.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(agent_.Calls(), ::testing::IsEmpty());
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(,)"));
  start->Set();
  runner_.Background.Join();
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(ops,classifier)"));
}

// A run that is slow to come to its fetch, behind another's clone, say, neither holds the question back for
// good nor takes its time from it.
TEST_F(RunMetricsTest, ASlowSetUpLeavesTheSystemLLMItsWholeTime) {
  ClassifyWithTheSystemLLM();
  agent_.Always(test::Script().ClaudeSucceeds("ops"));
  test::FakeClock clock;
  const CancelScope run = Context::Background(clock).WithCancel();
  // Nobody keeps or sets this event, so only the time limit can end the wait.
  EnsureWorkKind(run, runner_, metrics_.TaskID, std::make_shared<Event>());
  // The wait uses up its full 45 s. If the question shared that limit it would have no time left,
  // and the classifier's answer could not be the one stored.
  clock.AwaitAndAdvance(45s);
  runner_.Background.Join();
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(ops,classifier)"));
}

TEST_F(RunMetricsTest, TheClassificationEndsWhenTheOperatorCancelsItsTask) {
  ClassifyWithTheSystemLLM();
  // With this title the keywords say `bugfix` while the model would say `ops`, so the stored kind
  // shows which of them decided.
  db_.Exec("UPDATE tasks SET title = 'Fix the login' WHERE id = $1", metrics_.TaskID);
  agent_.Always(test::Script().Signal("asked").AwaitRelease("answer").ClaudeSucceeds("ops"));
  // On a clock that stands still, the question's own time limit never comes.
  test::FakeClock clock;
  const CancelScope run = Context::Background(clock).WithCancel();
  EnsureWorkKind(run, runner_, metrics_.TaskID);
  // Makes sure that the question is under way, so the cancel does not hit the time before it.
  agent_.AwaitSignal("asked");
  // The reason matters: a run that ends for any other one leaves the question going.
  run.Cancel(queue::kErrCancelledByOperator);
  // The question is given up, and the task's words decide.
  EXPECT_TRUE(test::Eventually([&] {
    // Checked before the answer is released, which proves that the stamp did not wait for the
    // model.
    return db_.Count("tasks WHERE id = $1 AND work_kind_source = 'heuristic'", metrics_.TaskID) == 1;
  }));
  agent_.Release("answer");
  runner_.Background.Join();
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(bugfix,heuristic)"));
}

TEST_F(RunMetricsTest, TheOperatorsCancelEndsTheWaitForTheSetUp) {
  ClassifyWithTheSystemLLM();
  db_.Exec("UPDATE tasks SET title = 'Fix the login' WHERE id = $1", metrics_.TaskID);
  agent_.Always(test::Script().ClaudeSucceeds("ops"));
  test::FakeClock clock;
  const CancelScope run = Context::Background(clock).WithCancel();
  EnsureWorkKind(run, runner_, metrics_.TaskID, std::make_shared<Event>());
  // The 45 s timer shows that the background has begun to wait for the event, so the cancel falls
  // into that wait.
  clock.AwaitTimer(45s);
  run.Cancel(queue::kErrCancelledByOperator);
  EXPECT_TRUE(test::Eventually([&] {
    return db_.Count("tasks WHERE id = $1 AND work_kind_source = 'heuristic'", metrics_.TaskID) == 1;
  }));
  // Moves past every time limit, so a question still waiting for its turn would show in the
  // agent's calls.
  clock.Advance(1h);
  runner_.Background.Join();
  EXPECT_THAT(agent_.Calls(), ::testing::IsEmpty());
  EXPECT_THAT(Rows("work_kind, work_kind_source", "tasks"), ElementsAre("(bugfix,heuristic)"));
}

}  // namespace
}  // namespace qv::runner
