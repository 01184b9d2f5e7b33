/*
 * Runs the loop against scripted agents and checks everything it leaves behind. The fixture fills
 * ReviewGateArgs with callbacks that take the next Turn from a reviewer or fixer queue, write its
 * file where the loop's environment variable points, and record prompts, models, events, log text
 * and commits. A test loads the queues, runs the gate, then compares the result with the
 * recordings and with the rows in review_findings. The callbacks read the queues when they are
 * called, so a test may refill them between two runs on the same fixture. An agent run beyond the
 * script fails the test, which makes the queue lengths part of what is asserted.
 */
#include "gates/reviewloop/loop.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "gates/reviewloop/state.h"
#include "os/fs.h"
#include "runner/testing.h"
#include "skills/format/testing.h"
#include "support/scoped_env.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::reviewloop {
namespace {

using runner::ReviewGateArgs;
using runner::ReviewGateResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// What one agent run does: writes `file` into the variable's file (nothing when absent) and exits.
struct Turn {
  // Absent differs from empty text: nothing is written at all, so a file from an earlier turn at
  // the same path stays as it was.
  std::optional<std::string> File;
  // Any value but 0 makes Play report the error text "it broke" along with the code.
  int Exit = 0;
  // Runs after the file is written and before the result is returned, so a test can change the
  // world in the middle of a turn, as the cancel test does.
  std::function<void()> Also = {};
};

// Builds one finding whose path and line are fixed. `extra` replaces evidence and confidence
// together, so passing only one of them leaves the other key out of the JSON. Nothing is escaped:
// a title with a quote in it would break the file.
std::string Finding(std::string_view id, std::string_view severity, std::string_view title,
                    std::string_view extra = R"("evidence":"x = 1","confidence":90)") {
  return fmt::format(R"({{"id":"{}","path":"src/a.cc","line":10,"severity":"{}","title":"{}",{}}})", id,
                     severity, title, extra);
}

std::string Findings(std::initializer_list<std::string> findings) {
  return R"({"findings":[)" + Join(findings, ",") + "]}";
}

// Builds a verdicts file whose replies follow from the ids: {"f1", "fixed"} gets the reply "done
// f1", the text the tests look for in rows, reports and later prompts.
std::string Verdicts(std::initializer_list<std::pair<std::string_view, std::string_view>> verdicts) {
  std::vector<std::string> items;
  for (const auto& [id, action] : verdicts) {
    items.push_back(fmt::format(R"({{"finding_id":"{}","action":"{}","reply":"done {}"}})", id, action, id));
  }
  return R"({"verdicts":[)" + Join(items, ",") + "]}";
}

// Shared set-up for the tests. The callbacks capture `this` and look at the members at call time,
// so changing budget_, checks_ or a queue after construction still takes effect.
class ReviewLoopTest : public test::RunnerFixture {
 protected:
  ReviewLoopTest() {
    task_ = db_.InsertTask({{"task_key", "RV-1"}, {"status", "running"}});
    // ChangedFiles and RuleFiles stay unset, so no rules section enters the prompts here.
    // Fallback, BaseRev and CommitLog are set only by the tests that need them.
    args_ = {.TaskID = task_,
             .TaskKey = "RV-1",
             .Title = "Add a counter",
             .Description = "Count things.",
             .GitFlow = "branch",
             .MaxRounds = 4,
             .Reviewer = {"anthropic", "r1"},
             .TargetBlock = "## Changes to review\nthe diff\n",
             .Dir = dir_.Path() + "/review"};
    // Pieces are joined as they come, with no separator added, so the line breaks in the expected
    // log texts are the loop's own.
    args_.Log = [this](std::string_view line) { log_text_ += line; };
    args_.Emit = [this](std::string_view type, const json::Object& payload) {
      // Both vectors grow together; Payload relies on entry i of one belonging to entry i of the
      // other.
      events_.push_back(std::string(type));
      payloads_.push_back(payload);
    };
    args_.RunReviewer = [this](const runner::ReviewModel& model, const runner::ReviewTurn& turn) {
      // Recorded before the turn is played, so a reviewer that fails is listed too.
      models_.push_back(model.Label());
      reviewer_prompts_.push_back(turn.Prompt);
      return Play(reviewer_, turn, "REVIEW_FINDINGS_FILE");
    };
    args_.ResumeAgent = [this](const runner::ReviewTurn& turn) {
      fixer_prompts_.push_back(turn.Prompt);
      return Play(fixer_, turn, "REVIEW_VERDICTS_FILE");
    };
    args_.CommitIfFlowCommits = [this](int64_t round) -> Status {
      // A repair after failed checks commits under the same round number, so one round can appear
      // here twice.
      commits_.push_back(round);
      return {};
    };
    args_.Verify = [this] {
      // With nothing queued the checks pass. A test queues outcomes only when it wants a failure.
      if (checks_.empty()) return runner::CheckOutcome{.Passed = true};
      runner::CheckOutcome next = checks_.front();
      checks_.pop_front();
      return next;
    };
    // An empty text lets the loop go on; any other text is the reason to stop.
    args_.BudgetStop = [this] { return budget_; };
  }

  // Plays the next scripted turn for either agent. `env` names the variable under which the loop
  // hands over the path of the file to write.
  vendors::AgentResult Play(std::deque<Turn>& turns, const runner::ReviewTurn& turn, std::string_view env) {
    // Taking the front of an empty deque is undefined, so an unplanned run is reported as a test
    // failure and answered with a failed result, which lets the loop come to an end.
    if (turns.empty()) {
      ADD_FAILURE() << "an agent run nobody expected";
      return {.ExitCode = 1, .Error = "unexpected"};
    }
    // Moved out first, because pop_front destroys the element that front() refers to.
    Turn next = std::move(turns.front());
    turns.pop_front();
    const auto path = turn.Env.find(std::string(env));
    // If the loop did not pass the variable, nothing is written and the run looks like an agent
    // that left no file.
    if (next.File && path != turn.Env.end()) {
      EXPECT_OK(os::WriteFile(path->second, *next.File));
    }
    if (next.Also) next.Also();
    return {.ExitCode = next.Exit, .Error = next.Exit == 0 ? "" : "it broke"};
  }

  ReviewGateResult Run() { return RunReviewGate(ctx_, runner_, args_); }

  // Searches from the newest event back, so with several rounds it gives the payload of the last
  // one. When no event has that type the result is an empty value.
  json::Value Payload(std::string_view type) const {
    // Tests before it decrements, so the unsigned index cannot wrap: three events are visited as
    // 2, 1, 0, and no events skip the body.
    for (size_t i = events_.size(); i-- > 0;) {
      if (events_[i] == type) return payloads_[i];
    }
    return {};
  }

  // Lists the task's stored findings as "round id action reply" in the order they were inserted. A
  // NULL action reads as "open" and a NULL reply as nothing, which leaves a trailing space, as in
  // "1 f1 open ".
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const auto& [round, id, action, reply] :
         db_.All<std::tuple<int64_t, std::string, std::string, std::string>>(
             "SELECT round, finding_id, COALESCE(action, 'open'), COALESCE(reply, '') FROM review_findings "
             "WHERE task_id = $1 ORDER BY id",
             task_)) {
      rows.push_back(fmt::format("{} {} {} {}", round, id, action, reply));
    }
    return rows;
  }

  test::TempDir dir_;
  int64_t task_ = 0;
  ReviewGateArgs args_;
  // Turns for both the first reviewer and the fallback; models_ tells which of them took each one.
  std::deque<Turn> reviewer_;
  std::deque<Turn> fixer_;
  // Outcomes of successive Verify calls, first in, first out.
  std::deque<runner::CheckOutcome> checks_;
  std::string budget_;
  std::string log_text_;
  std::vector<std::string> events_;
  std::vector<json::Object> payloads_;
  std::vector<std::string> models_;
  std::vector<std::string> reviewer_prompts_;
  std::vector<std::string> fixer_prompts_;
  std::vector<int64_t> commits_;
};

TEST_F(ReviewLoopTest, AnEmptyReviewIsCleanAfterOneRound) {
  // Zero does not mean no rounds: the loop falls back to 4, as max_rounds in the event below
  // shows.
  args_.MaxRounds = 0;
  reviewer_ = {{.File = R"({"findings":[]})"}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  EXPECT_EQ(result.Reason, "");
  EXPECT_EQ(result.Rounds, 1);
  EXPECT_THAT(events_, ElementsAre("review_started", "review_round", "review_clean"));
  EXPECT_EQ(Payload("review_started")["max_rounds"], 4);
  EXPECT_EQ(result.Report,
            "### Review\nClean after 1 round(s): 0 fixed, 0 declined.\n\n**Round 1** (anthropic/r1): 0 "
            "finding(s)\n");
  EXPECT_THAT(log_text_, HasSubstr("\n[review] loop started — reviewer anthropic/r1, up to 4 round(s)\n"));
  // An empty review never reaches the fixer.
  EXPECT_THAT(fixer_prompts_, IsEmpty());
}

TEST_F(ReviewLoopTest, FixesARoundCommitsItAndEndsCleanWhenTheNextReviewFindsNothing) {
  reviewer_ = {{.File = Findings(
                    {Finding("f1", "blocking", "Counter overflows"), Finding("f2", "minor", "Odd name")})},
               {.File = R"({"findings":[]})"}};
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}, {"f2", "declined"}})}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  EXPECT_EQ(result.Rounds, 2);
  EXPECT_EQ(result.Fixed, 1);
  EXPECT_EQ(result.Declined, 1);
  // Only the first round is committed; the second found nothing, so there was nothing to fix.
  EXPECT_THAT(commits_, ElementsAre(1));
  EXPECT_THAT(events_, ElementsAre("review_started", "review_round", "review_fix_applied", "review_round",
                                   "review_clean"));
  // A declined finding keeps its row and its reply just like a fixed one.
  EXPECT_THAT(Rows(), ElementsAre("1 f1 fixed done f1", "1 f2 declined done f2"));
  EXPECT_THAT(result.Report, HasSubstr("- fixed `src/a.cc:10` Counter overflows (blocking) — done f1\n"));
  // The second reviewer is told what was declined, and the fixer saw the finding's evidence.
  EXPECT_THAT(
      reviewer_prompts_.at(1),
      HasSubstr(
          "## Already declined — do not raise these again\n- `src/a.cc:10` Odd name — declined: done f2\n"));
  EXPECT_THAT(fixer_prompts_.at(0),
              HasSubstr("- id `f1` [blocking] `src/a.cc:10` — Counter overflows\n  Evidence: x = 1\n"));
  EXPECT_THAT(reviewer_prompts_.at(0), HasSubstr("REVIEW_FINDINGS_FILE"));
}

// A finding still open at the end holds the task only when three things meet: the flow is
// "commit", the repository is not local and the severity is blocking. Each later case changes one
// of the three and gets a handoff instead.
TEST_F(ReviewLoopTest, AnOpenBlockingFindingHoldsOnlyACommitFlowOfARemoteRepository) {
  struct Case {
    std::string Flow;
    bool Local;
    std::string Severity;
    std::string Outcome;
  };
  for (const Case& c :
       {Case{"commit", false, "blocking", "hold"}, Case{"commit", true, "blocking", "handoff"},
        Case{"commit", false, "minor", "handoff"}, Case{"branch", false, "blocking", "handoff"}}) {
    SCOPED_TRACE(c.Flow + " " + c.Severity + (c.Local ? " local" : ""));
    // Cleared for each case, so that Payload cannot answer with the event of the case before.
    events_.clear();
    payloads_.clear();
    args_.GitFlow = c.Flow;
    args_.IsLocal = c.Local;
    // With one round allowed, the findings of that round stay open: no fixer turn is queued, and
    // the check after the loop confirms that none was asked for.
    args_.MaxRounds = 1;
    reviewer_ = {{.File = Findings({Finding("f1", c.Severity, "Leaks the token")})}};
    const ReviewGateResult result = Run();
    EXPECT_EQ(result.Outcome, c.Outcome);
    EXPECT_EQ(result.Reason, "max_rounds");
    EXPECT_THAT(result.Open, SizeIs(1));
    EXPECT_EQ(Payload("review_handoff")["hold"], c.Outcome == "hold");
    EXPECT_EQ(Payload("review_handoff")["findings"][0]["title"], "Leaks the token");
    EXPECT_THAT(result.Report,
                HasSubstr("Stopped after 1 round(s) (max_rounds): 0 fixed, 0 declined, 1 open"));
  }
  EXPECT_THAT(fixer_prompts_, IsEmpty());
}

TEST_F(ReviewLoopTest, SetsAsideFindingsWithoutEvidenceOrConfidenceAndStoresWhy) {
  // The four findings sit around the limits: confidence 79 is set aside, 80 is kept, a missing
  // confidence is kept with a note in the log, and missing evidence is set aside even at
  // confidence 99.
  reviewer_ = {{.File = Findings({Finding("f1", "minor", "Low", R"("evidence":"a","confidence":79)"),
                                  Finding("f2", "minor", "Sure", R"("evidence":"b","confidence":80)"),
                                  Finding("f3", "minor", "Unknown", R"("evidence":"c")"),
                                  Finding("f4", "minor", "Unquoted", R"("confidence":99)")})},
               {.File = R"({"findings":[]})"}};
  // Verdicts for f2 and f3 are enough, since the findings set aside are not sent to the fixer.
  fixer_ = {{.File = Verdicts({{"f2", "fixed"}, {"f3", "fixed"}})}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  // Kept findings are stored first, then those without evidence, then those of low confidence, so
  // f1 comes last although the reviewer listed it first.
  EXPECT_THAT(Rows(), ElementsAre("1 f2 fixed done f2", "1 f3 fixed done f3", "1 f4 filtered no_evidence",
                                  "1 f1 filtered low_confidence"));
  EXPECT_THAT(log_text_, HasSubstr("[review] round 1: 1 finding(s) report no confidence — kept\n"));
  EXPECT_THAT(log_text_, HasSubstr("[review] filtered (low_confidence): `src/a.cc:10` Low\n"));
  EXPECT_EQ(Payload("review_round")["filtered"], 0);  // Of the second round.
}

// A write tried again after its answer was lost, which the server may have stored, stores one row; the same
// finding of another round, set aside, or of another run is a row of its own.
TEST_F(ReviewLoopTest, AFindingWrittenAgainIsStoredOnce) {
  const review::Finding finding{
      .ID = "f1", .Path = "src/a.cc", .Line = 3, .Severity = "blocking", .Title = "T"};
  // Makes a new Loop for each call, so nothing remembered in memory can explain a missing
  // duplicate. Persist is repeated inside one Loop, while PersistFiltered is repeated by calling
  // write twice with the same run and round.
  const auto write = [&](int64_t run_id, int64_t round) {
    args_.RunID = run_id;
    Loop loop(ctx_, runner_, args_);
    for (int again = 0; again < 2; ++again) loop.Persist(round, {finding}, {});
    loop.PersistFiltered(round, {{finding, "no_evidence"}});
  };
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  write(run, 1);
  write(run, 1);
  write(run, 2);
  // A second run repeats round 1 and gets two rows of its own. Rows does not print the run, so the
  // last two lines look the same as the first two: four calls leave six rows, not eight.
  write(db_.Insert("task_runs", {{"task_id", task_}}), 1);
  EXPECT_THAT(Rows(), ElementsAre("1 f1 open ", "1 f1 filtered no_evidence", "2 f1 open ",
                                  "2 f1 filtered no_evidence", "1 f1 open ", "1 f1 filtered no_evidence"));
}

// When not one finding quotes evidence, the reviewer is asked once more. If the answer is no
// better, all findings are kept, because setting them all aside would make a review with findings
// look clean. When only some lack evidence, just those are set aside, as in the test above with
// f4.
TEST_F(ReviewLoopTest, AsksOnceForEvidenceAndKeepsAllWhenNoneComes) {
  const std::string bare = Findings({Finding("f1", "blocking", "No quote", R"("confidence":90)")});
  reviewer_ = {{.File = bare}, {.File = bare}};
  // Ends the loop after this review, so the two prompts counted below belong to a single round.
  args_.MaxRounds = 1;
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Reason, "max_rounds");
  EXPECT_THAT(result.Open, SizeIs(1));
  ASSERT_THAT(reviewer_prompts_, SizeIs(2));
  EXPECT_THAT(reviewer_prompts_[1], HasSubstr("no finding has \"evidence\""));
  EXPECT_THAT(log_text_, HasSubstr("evidence_missing_fallback: none of the 1 finding(s) quotes evidence"));
}

TEST_F(ReviewLoopTest, FallsBackOnceToTheSecondReviewerForTheRestOfTheCall) {
  args_.Fallback = runner::ReviewModel{"google", "g1"};
  // The first turn fails for anthropic/r1, the second is google/g1 taking over in the same round,
  // and the third is google/g1 failing in round 2. The loop neither goes back to the first
  // reviewer nor falls back again. A non-zero exit earns no corrective retry either, or a fourth
  // turn would be needed.
  reviewer_ = {{.Exit = 1}, {.File = Findings({Finding("f1", "blocking", "Broken")})}, {.Exit = 1}};
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}};
  const ReviewGateResult result = Run();
  EXPECT_THAT(models_, ElementsAre("anthropic/r1", "google/g1", "google/g1"));
  EXPECT_EQ(result.Outcome, "handoff");
  EXPECT_EQ(result.Reason, "reviewer_error");
  // The one finding was fixed in round 1, so the handoff has nothing open even though it ends in
  // an error.
  EXPECT_THAT(result.Open, IsEmpty());
  EXPECT_THAT(log_text_,
              HasSubstr("[review] reviewer anthropic/r1 failed (reviewer failed: exit 1 it broke) — "
                        "falling back to google/g1\n"));
  EXPECT_THAT(log_text_, HasSubstr("[review] reviewer failed: reviewer failed: exit 1 it broke\n"));
  EXPECT_EQ(Payload("review_handoff")["open"], 0);
  EXPECT_EQ(Payload("review_handoff")["hold"], false);
}

TEST_F(ReviewLoopTest, AnUnusableFileEarnsOneCorrectiveRetry) {
  args_.MaxRounds = 1;
  // The second turn exits with 0 but writes no file.
  reviewer_ = {{.File = "not json"}, {}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Reason, "reviewer_error");
  ASSERT_THAT(reviewer_prompts_, SizeIs(2));
  EXPECT_THAT(reviewer_prompts_[1],
              HasSubstr("\n\nYour previous output could not be used: findings file is not "
                        "valid JSON"));
  // The retry wrote nothing, so the first file was read again.
  EXPECT_THAT(log_text_, HasSubstr("[review] reviewer failed: findings file is not valid JSON"));
}

TEST_F(ReviewLoopTest, ADeclinedFindingRaisedAgainIsSuppressed) {
  // The same finding is returned in both rounds. Declined in the first, it is filtered in the
  // second, which leaves that round empty and therefore clean.
  const std::string same = Findings({Finding("f1", "minor", "Rename the counter variable")});
  reviewer_ = {{.File = same}, {.File = same}};
  fixer_ = {{.File = Verdicts({{"f1", "declined"}})}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  EXPECT_EQ(result.Rounds, 2);
  // For a filtered row the reply column holds the reason instead of an agent's words.
  EXPECT_THAT(Rows(), ElementsAre("1 f1 declined done f1", "2 f1 filtered already_declined"));
}

TEST_F(ReviewLoopTest, MinorFindingsFromRoundThreeAreDroppedAndTheRoundIsClean) {
  const std::string minor = Findings({Finding("f1", "minor", "Style of the loop header")});
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "First problem here")})},
               {.File = Findings({Finding("f1", "blocking", "Second issue elsewhere",
                                          R"("evidence":"y","confidence":95)")})},
               {.File = minor}};
  // Two turns for three rounds: the minor finding of round 3 is dropped before the fixer is
  // called, and a third call would fail in Play.
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}, {.File = Verdicts({{"f1", "fixed"}})}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  EXPECT_EQ(result.Rounds, 3);
  // The trailing space is the empty reply: no agent answered a dropped finding.
  EXPECT_THAT(Rows().back(), "3 f1 dropped ");
  EXPECT_THAT(result.Report,
              HasSubstr("- dropped (minor, round 3+) `src/a.cc:10` Style of the loop header (minor)"));
  // Index 1 is the prompt of round 2, the last round that still asks for every finding; the
  // wording changes from round 3.
  EXPECT_THAT(fixer_prompts_.at(1), HasSubstr("Address every finding below."));
}

TEST_F(ReviewLoopTest, ChecksThatStillFailAfterTheRepairStopTheLoop) {
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}};
  // The second turn is the repair. It writes no verdicts, and none are needed, since the findings
  // were answered in the first.
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}, {}};
  // One outcome for the checks after the fixes and one for those after the repair. There is no
  // second repair, so the loop stops on the second failure.
  checks_ = {{.Passed = false, .Output = "test failed"}, {.Passed = false, .Output = "still failing"}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "handoff");
  EXPECT_EQ(result.Reason, "verify_failed");
  // The fixes and the repair are committed separately, both as round 1.
  EXPECT_THAT(commits_, ElementsAre(1, 1));
  ASSERT_THAT(fixer_prompts_, SizeIs(2));
  EXPECT_EQ(
      fixer_prompts_[1],
      "## Checks failed after your review fixes\n```\ntest failed\n```\nFix what broke without undoing the "
      "review fixes. Touch nothing unrelated. Do not commit, push or switch branches.");
  EXPECT_THAT(log_text_, HasSubstr("[review] checks failed after the fixes — sending the fixer back once\n"));
}

TEST_F(ReviewLoopTest, AFixerWithoutVerdictsAndAFailedCommitAreFixerErrors) {
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}};
  // The first turn leaves no verdicts file and the corrective retry leaves none either, so the
  // finding stays open.
  fixer_ = {{}, {}};
  ReviewGateResult result = Run();
  EXPECT_EQ(result.Reason, "fixer_error");
  EXPECT_THAT(result.Open, SizeIs(1));
  EXPECT_THAT(fixer_prompts_.at(1), HasSubstr("Write the file named by $REVIEW_VERDICTS_FILE again"));
  EXPECT_THAT(log_text_, HasSubstr("[review] fixer failed: no verdicts file was written"));

  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}};
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}};
  // The verdicts are usable this time, so the error can come only from the commit. The prompts and
  // the log still hold the first run's entries, which is why each half looks for its own message.
  args_.CommitIfFlowCommits = [](int64_t) -> Status { return Error("nothing to commit"); };
  result = Run();
  EXPECT_EQ(result.Reason, "fixer_error");
  EXPECT_THAT(log_text_, HasSubstr("[review] commit of the fix round failed: nothing to commit\n"));
}

TEST_F(ReviewLoopTest, ACancelDuringTheFixRoundHandsOffWithoutAnEvent) {
  CancelScope ctx = Context::Background().WithCancel();
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}};
  // The cancel comes once the verdicts are on disk, so the loop has a usable answer and must still
  // stop.
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}}), .Also = [&] { ctx.Cancel(); }}};
  // Called directly because Run passes the fixture's own context, which this test does not cancel.
  const ReviewGateResult result = RunReviewGate(ctx, runner_, args_);
  EXPECT_EQ(result.Outcome, "handoff");
  // A cancelled run gives no reason and lists no open findings, unlike the other handoffs tested
  // here.
  EXPECT_EQ(result.Reason, "");
  EXPECT_THAT(result.Open, IsEmpty());
  EXPECT_THAT(events_, Not(::testing::Contains("review_handoff")));
}

TEST_F(ReviewLoopTest, ABudgetStopEndsARoundWithFindingsButNotAnEmptyOne) {
  budget_ = "cost $2 exceeded budget $1";
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}};
  // No fixer turn is queued: the stop must come before the fixer is called, or Play fails the
  // test.
  EXPECT_EQ(Run().Reason, "budget");
  reviewer_ = {{.File = R"({"findings":[]})"}};
  // The budget is still exceeded here, but a review without findings needs no more work and counts
  // as clean.
  EXPECT_EQ(Run().Outcome, "clean");
}

TEST_F(ReviewLoopTest, VaultValuesInWhatTheAgentsWroteAreHidden) {
  // The value appears in the title and the evidence from the reviewer and in the reply from the
  // fixer, so both directions are covered.
  test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-token-value"}});
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Leaks s3cr3t-token-value",
                                          R"("evidence":"key = s3cr3t-token-value","confidence":90)")})},
               {.File = R"({"findings":[]})"}};
  fixer_ = {
      {.File =
           R"({"verdicts":[{"finding_id":"f1","action":"fixed","reply":"removed s3cr3t-token-value"}]})"}};
  const ReviewGateResult result = Run();
  EXPECT_EQ(result.Outcome, "clean");
  EXPECT_THAT(result.Report, Not(HasSubstr("s3cr3t-token-value")));
  EXPECT_THAT(fixer_prompts_.at(0), Not(HasSubstr("s3cr3t-token-value")));
  // In SQL, joining with a NULL gives NULL, which LIKE does not match. The check works because
  // this finding has a title, evidence and a reply.
  EXPECT_EQ(db_.Count("review_findings WHERE title || evidence || reply LIKE '%s3cr3t%'"), 0);
  // The value is replaced by its name in brackets, so a reader can still tell which one was meant.
  EXPECT_EQ(db_.Count("review_findings WHERE title LIKE '%[global/TOKEN]%'"), 1);
}

TEST_F(ReviewLoopTest, ThePromptsCutTheDescriptionAndNameTheRound) {
  // One character over the limit of 3000, so exactly one is cut and the marker follows.
  args_.Description = std::string(3001, 'd');
  // A log of blanks only is trimmed to nothing, and its heading must then be left out too.
  args_.CommitLog = [] { return std::string("  \n"); };
  reviewer_ = {{.File = R"({"findings":[]})"}};
  (void)Run();
  const std::string& prompt = reviewer_prompts_.at(0);
  EXPECT_THAT(prompt, HasSubstr("## Task\n" + std::string(3000, 'd') + " …\n\n## Changes to review\n"));
  EXPECT_THAT(prompt, Not(HasSubstr("## Why the changes were made")));
  EXPECT_THAT(prompt, HasSubstr("Finish with a one-line summary.\n"));
}

TEST_F(ReviewLoopTest, TheFixerIsGivenTheResponseSkillUnlessItsScanBlocksIt) {
  test::TempDir skills;
  test::ScopedEnv env("SKILLS_DIR", skills.Path());
  test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-token-value"}});
  struct Case {
    std::string Body;
    bool Used;
  };
  // The second body contains a vault value, so the scan refuses the skill and the prompt uses the
  // built-in instruction instead.
  for (const Case& c : {Case{"Reply in one plain sentence.", true},
                        Case{"Reply in one plain sentence. Use s3cr3t-token-value.", false}}) {
    SCOPED_TRACE(c.Body);
    test::WriteSkill(skills, "review-response", {}, c.Body);
    // Each case reads the prompt at index 0, so the prompts of the case before must go.
    fixer_prompts_.clear();
    args_.MaxRounds = 2;
    reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}, {.File = R"({"findings":[]})"}};
    fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}};
    EXPECT_EQ(Run().Outcome, "clean");
    ASSERT_THAT(fixer_prompts_, SizeIs(1));
    // The two checks together say that the prompt has either the skill or the built-in text, never
    // both and never neither.
    EXPECT_EQ(fixer_prompts_[0].find("Reply in one plain sentence.") != std::string::npos, c.Used);
    EXPECT_EQ(fixer_prompts_[0].find("Judge each finding on its merits") != std::string::npos, !c.Used);
  }
}

TEST_F(ReviewLoopTest, TheShippedPresetsReachTheReviewerAndTheFixer) {
  test::TempDir empty;
  // An empty local library keeps other skills of the same names away, so the texts below come from
  // the presets in the source tree.
  test::ScopedEnv local("SKILLS_DIR", empty.Path());
  test::ScopedEnv presets("PRESET_SKILLS_DIR", test::SourcePath("share/skills/presets"));
  // Reaches the reviewer as the parameter `since` of the code-review skill, which shows that
  // parameters are filled in.
  args_.BaseRev = "abc123";
  reviewer_ = {{.File = Findings({Finding("f1", "blocking", "Broken")})}, {.File = R"({"findings":[]})"}};
  fixer_ = {{.File = Verdicts({{"f1", "fixed"}})}};
  EXPECT_EQ(Run().Outcome, "clean");
  EXPECT_THAT(reviewer_prompts_.at(0), HasSubstr("abc123"));
  EXPECT_THAT(reviewer_prompts_.at(0), HasSubstr("You change nothing"));
  EXPECT_THAT(reviewer_prompts_.at(0), Not(HasSubstr("REVIEW.md"))) << "the loop reads JSON findings";
  EXPECT_THAT(fixer_prompts_.at(0), HasSubstr("Answer every finding, one by one."));
  EXPECT_THAT(fixer_prompts_.at(0), Not(HasSubstr("Judge each finding on its merits")));
}

}  // namespace
}  // namespace qv::reviewloop
