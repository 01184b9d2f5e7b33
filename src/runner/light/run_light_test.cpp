/*
 * Runs light tasks from start to end against the fixture's database and a scripted agent program,
 * then reads back what they leave: the task's status, its run row, events, notices, the result
 * folder and the agent's arguments. Services stands in for the runner's hooks and records their
 * calls, and through it a test can step in after the agent has ended but before the status is
 * saved. Run calls the task and then its after-job step, so the checks see the effects of both.
 * LightRunUnixTest gives the task a git repository, for runs in a worktree or a local checkout.
 */
#include "runner/light/run_light.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "runner/core/after_job.h"
#include "runner/core/free.h"
#include "runner/core/paths.h"
#include "runner/light/tools.h"
#include "runner/testing.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/raced_names.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using test::Script;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// Hooks that record their calls and answer with what the test has put in the fields. One object
// fills four slots of the runner, so a test has a single place to arrange and to look.
struct Services : Free {
  void AfterRun(const Context&, const Runner&, int64_t, bool success) override {
    Outcomes.push_back(success);
  }
  std::string InheritedSession(const Context&, const Runner&, int64_t) override { return Session; }
  void HarvestArtifacts(const Context&, const Runner&, const ArtifactHarvest& harvest) override {
    Harvests.push_back(harvest);
    // Called once the harvest is recorded, which falls after the agent's end and before the final
    // status is written. Tests cancel the task or the job here to hit that gap.
    if (OnHarvest) OnHarvest();
  }
  Result<std::vector<std::string>> PrepareArtifactInputs(const Context&, const Runner&, int64_t,
                                                         std::string_view, bool) override {
    return Inputs;
  }
  std::string OperatorRequestBlock(const Context&, db::Pool&, std::string_view) override {
    // Hands the block out once: a second call gets an empty string until RestoreOperatorBlock puts
    // it back. A test can so tell a message that was used up from one that was returned.
    return std::exchange(Messages, "");
  }
  void RestoreOperatorBlock(const Context&, db::Pool&, std::string_view, std::string_view block) override {
    Messages = block;
  }
  Status StartWatch(const Context&, const Runner&, const WatchStart& start) override {
    // Recorded before the answer, so a start that is refused still shows in Watches.
    Watches.push_back(start);
    return WatchStarts;
  }
  std::vector<std::string> TurnImages(const Context&, const Runner&, std::string_view) override {
    return Images;
  }

  std::vector<bool> Outcomes;
  std::string Session;
  std::vector<ArtifactHarvest> Harvests;
  std::function<void()> OnHarvest;
  Result<std::vector<std::string>> Inputs;
  std::string Messages;
  std::vector<WatchStart> Watches;
  Status WatchStarts;
  std::vector<std::string> Images;
};

class LightRunTest : public test::RunnerFixture {
 protected:
  // By default the agent succeeds with "The answer.", so a test that sets no script of its own can
  // recognise that text in the result file.
  LightRunTest() {
    runner_.Caps.SeamSet.Workflow = services_;
    runner_.Caps.SeamSet.Artifacts = services_;
    runner_.Caps.Operator = services_;
    runner_.Caps.Watch = services_;
    agent_.Always({.Program = "claude"}, Script().ClaudeSucceeds("The answer."));
  }

  void Answers(const Script& script) { agent_.Always({.Program = "claude"}, script); }

  // Changes one column of the test's task. The column name goes into the statement's text because
  // a placeholder can stand for a value but not for a name; the value itself is bound.
  template <class T>
  void Set(std::string_view column, const T& value) const {
    db_.Exec(fmt::format("UPDATE tasks SET {} = $2 WHERE id = $1", column), task_, value);
  }

  // Writes the skill's file, adds its row and points the task at that row. A second call adds
  // another row, so a test that wants the same skill with a new text rewrites the file through
  // test::WriteSkill instead.
  void CallSkill(std::string_view name, std::string_view frontmatter = {}) const {
    const std::string file = test::WriteSkill(config_.Root(), fmt::format("skills/{}", name), frontmatter);
    Set("skill_id", db_.Insert("skills", {{"name", name}, {"path", file}}));
  }

  // The after-job step gets ctx_ and not job_, so it still works when a test has cancelled the
  // job. It also runs after a failure, and the answer is that of RunLightweightTask alone.
  bool Run(std::string_view type, std::string_view billing = "max",
           std::optional<int64_t> max_turns = {}) const {
    const bool succeeded = RunLightweightTask(job_, runner_, task_, type, billing, max_turns);
    RunAfterJob(ctx_, runner_, task_);
    return succeeded;
  }

  // Calls `meddle` while the agent is at work.
  bool RunMeddling(const std::function<void()>& meddle) {
    // Two signals fix the order: the agent reports that it is working and then waits, the other
    // thread meddles, and its release lets the agent answer. The change thus falls within the run
    // without a sleep. The thread is joined after Run has returned.
    Answers(Script().Signal("working").AwaitRelease("finish").ClaudeAnswers({.SessionID = "s-1"}));
    const std::jthread other([&] {
      agent_.AwaitSignal("working");
      meddle();
      agent_.Release("finish");
    });
    return Run("research");
  }

  // The newest row by id, so after several runs in one test this is the last one's.
  json::Value RunRow() const {
    return db_.Get<json::Value>("SELECT to_jsonb(r) FROM task_runs r ORDER BY id DESC");
  }
  std::string ResultPath() const { return path::Join(ResultFolder("AB-1"), "RESULT.md"); }
  // The marker keeps a missing file apart from one that is empty.
  std::string ResultText() const { return os::ReadFile(ResultPath()).value_or("(absent)"); }

  // Checks a task that failed before it had a run: the failure is told in a final notice and to
  // the workflow, but there is neither a run row nor a call of the agent. Its post action has the
  // trigger "always" and would leave an event if it were tried, so the lack of one shows that it
  // was not.
  void ExpectFailedBeforeRun(std::string_view reason) const {
    EXPECT_EQ(StatusOf(task_), "failed");
    EXPECT_THAT(notices_->Of<notify::TaskFailed>().at(0).ErrorContext, HasSubstr(reason));
    EXPECT_TRUE(notices_->Of<notify::TaskStateChanged>().at(0).Final);
    EXPECT_THAT(services_->Outcomes, ElementsAre(false));
    EXPECT_THAT(agent_.Calls(), IsEmpty());
    EXPECT_THAT(Events(task_, "post_action_failed"), IsEmpty());
    EXPECT_EQ(db_.Count("task_runs"), 0);
  }

  // Checks that a task which was stopped or suspended tells nobody: no notice, no outcome for the
  // workflow and no attempt at the post action. The status is the caller's to name, since a
  // cancel, a shutdown and an open decision each leave a different one.
  void ExpectNothingFollowed(std::string_view status) const {
    EXPECT_EQ(StatusOf(task_), status);
    EXPECT_EQ(notices_->Count(), 0U);
    EXPECT_THAT(services_->Outcomes, IsEmpty());
    EXPECT_THAT(Events(task_, "post_action_failed"), IsEmpty());
  }

  const std::shared_ptr<Services> services_ = std::make_shared<Services>();
  // A child of ctx_, so cancelling it stops the job while the fixture's own queries and the
  // after-job step go on.
  const CancelScope job_ = ctx_.WithCancel();
  // Its post action cannot start, and so leaves an event whenever it is tried.
  const int64_t task_ = db_.InsertTask(
      {{"task_key", "AB-1"},
       {"status", "running"},
       {"acceptance", "Must be brief"},
       {"post_success_action", json::Object{{"type", "task"}, {"id", 99}, {"trigger", "always"}}}});
};

// Entries are trimmed, blanks dropped and repeats folded, so the four given here become
// "Read,Grep" and the other eight known tools are denied. A list of nothing but blanks counts as
// no list: nothing is denied and writing stays possible.
TEST(LightToolsTest, ASkillsListDeniesTheRest) {
  const light::Tools reading = light::SkillTools(std::vector<std::string>{"Read", " Grep", "", " Read"});
  EXPECT_EQ(reading.Allowed, "Read,Grep");
  EXPECT_EQ(reading.Disallowed, "Write,Edit,Glob,Bash,WebFetch,MultiEdit,NotebookEdit,WebSearch");
  EXPECT_FALSE(reading.CanWrite());
  const light::Tools usual = light::SkillTools(std::vector<std::string>{" "});
  EXPECT_EQ(usual.Disallowed, "");
  EXPECT_TRUE(usual.CanWrite());
}

// The secret is registered before the run, and must be gone from the result file, the harvest, the
// run row and the log alike. The type is given as "Research" and comes out in lower case in the
// log.
TEST_F(LightRunTest, ASuccessIsRecordedRedactedAndFollowedUp) {
  vault::RegisterNamed("KEY", "s3cr3t-value");
  Answers(Script().ClaudeAnswers({.Result = "s3cr3t-value " + Repeat("é", 300'000), .SessionID = "s-1"}));
  ASSERT_TRUE(Run("Research"));

  const std::string answer = "[KEY:secret] " + Repeat("é", 300'000);
  EXPECT_EQ(StatusOf(task_), "test");
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts of some 600,000 bytes when
  // they differ.
  EXPECT_TRUE(ResultText() == answer);
  EXPECT_TRUE(services_->Harvests.at(0).FinalMessage == answer);
  const json::Value run = RunRow();
  // The row holds a shortened copy, while the file and the harvest above have the whole answer.
  // Redaction comes before the cut, or the two texts would end at different places.
  EXPECT_TRUE(run["claude_output"].String() == Cap(answer, 200'000));
  EXPECT_EQ(run["status"], "success");
  EXPECT_EQ(run["session_id"], "s-1");
  // The run is billed as "max", so what the agent reports as its cost is not charged.
  EXPECT_EQ(run["cost_usd"], 0);
  EXPECT_THAT(Cap(TaskLogOf("AB-1"), 2000),
              AllOf(HasSubstr("Task AB-1 (research) started at"), HasSubstr("RESULT:\n[KEY:secret]")));

  const test::AgentCall call = agent_.Calls().at(0);
  EXPECT_EQ(call.WorkDir, ResultFolder("AB-1"));
  EXPECT_THAT(call.ArgAfter("--allowedTools"), HasSubstr("WebSearch"));
  EXPECT_TRUE(notices_->Of<notify::TaskSuccess>().at(0).Cost.IsZero());
  EXPECT_EQ(Events(task_, "skill_invoked").at(0)["turns"], 3);
  EXPECT_EQ(Events(task_, "post_action_failed").size(), 1U);
  EXPECT_THAT(services_->Outcomes, ElementsAre(true));
}

// Billing as "api" needs the key: without it the task is blocked before it runs, as
// OnlyTheGateThatFailsTheTaskTellsItsWorkflow shows. With it the agent's reported cost reaches the
// row and the notice; Decimal(25, 2) is 0.25.
TEST_F(LightRunTest, OnlyARunBilledByKeyCosts) {
  config_.Set("ANTHROPIC_API_KEY", "test-api-key-1234");
  ASSERT_TRUE(Run("coding", "api"));
  EXPECT_EQ(RunRow()["cost_usd"], 0.25);
  EXPECT_EQ(notices_->Of<notify::TaskSuccess>().at(0).Cost, Decimal(25, 2));
}

TEST_F(LightRunTest, AFailureReportsTheEndOfTheOutput) {
  Answers(Script().ClaudeFails(Repeat("a", 100) + Repeat("z", 400)));
  EXPECT_FALSE(Run(""));
  EXPECT_EQ(StatusOf(task_), "failed");
  EXPECT_EQ(RunRow()["status"], "failed");
  EXPECT_EQ(ResultText(), "(absent)");
  // Of the 500 characters put out, the last 400 are reported, so the hundred leading "a" drop out
  // and the "z" remain. The end is what counts, as a program tends to say last why it stopped.
  EXPECT_EQ(notices_->Of<notify::TaskFailed>().at(0).ErrorContext, "skill run exited 1\n" + Repeat("z", 400));
  EXPECT_EQ(Events(task_, "post_action_failed").size(), 1U);
  EXPECT_THAT(services_->Outcomes, ElementsAre(false));
}

// The agent gives no answer on standard output here, so the reason has to come from standard
// error. It reaches the notice and the row's error_log with its line break trimmed, and the log
// under a heading of its own.
TEST_F(LightRunTest, AFailureThatTheProgramExplainsOnStandardErrorSaysWhy) {
  Answers(Script().PrintErr("error: the model is not available to this login\n").Exit(1));
  EXPECT_FALSE(Run(""));
  EXPECT_EQ(StatusOf(task_), "failed");
  const std::string why = "error: the model is not available to this login";
  EXPECT_EQ(notices_->Of<notify::TaskFailed>().at(0).ErrorContext, "skill run exited 1\n" + why);
  EXPECT_EQ(RunRow()["error_log"], "skill run exited 1\n" + why);
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr(Repeat("─", 60) + "\nERROR:\n" + why + "\n"));
}

// A file that the agent wrote itself wins over its final message, but one left by an earlier run
// must not. The second round writes the same text over the file that is already there, and this
// must still count as the run's own.
TEST_F(LightRunTest, TheResultIsAlwaysThisRuns) {
  Answers(Script().Write("RESULT.md", "The agent's own.").ClaudeSucceeds());
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Run("research"));
    EXPECT_EQ(ResultText(), "The agent's own.");
  }
  // This agent writes no file, so its answer has to replace the file left by the rounds before.
  Answers(Script().ClaudeSucceeds("The second answer."));
  ASSERT_TRUE(Run("research"));
  EXPECT_EQ(ResultText(), "The second answer.");
}

TEST_F(LightRunTest, TheJobsTurnLimitHoldsOverTheTasks) {
  // Sets the task's limit, runs with the job's, and gives back what the latest call of the agent
  // was told.
  const auto limit = [&](int64_t of_task, std::optional<int64_t> of_job) {
    Set("max_turns", of_task);
    EXPECT_TRUE(Run("research", "max", of_job));
    return agent_.Calls().back().ArgAfter("--max-turns");
  };
  // A limit of 0 on the task falls back to 50, 9 is used as it is, the job's 4 goes before the
  // task's 9, and -1 leaves the argument out.
  EXPECT_EQ(limit(0, {}), "50");
  EXPECT_EQ(limit(9, {}), "9");
  EXPECT_EQ(limit(9, 4), "4");
  EXPECT_EQ(limit(-1, {}), "");
}

// Follows a skill through one run: its tools become the agent's, its parameter and the inputs
// reach the prompt, and the folder it was installed in is gone afterwards. The task's acceptance
// text stays out of a skill's prompt.
TEST_F(LightRunTest, ASkillIsInstalledBoundAndRemoved) {
  CallSkill("audit", "allowed-tools: Read, Grep\nparameters:\n  - name: area\n    required: true\n");
  Set("skill_params", json::Object{{"area", "billing"}});
  services_->Inputs = std::vector<std::string>{"inputs/plan.md"};
  // The session comes from the workflow, since this task has had no run of its own to resume.
  services_->Session = "s-workflow";
  ASSERT_TRUE(Run("skill"));

  const test::AgentCall call = agent_.Calls().at(0);
  EXPECT_EQ(call.ArgAfter("--allowedTools"), "Read,Grep");
  EXPECT_THAT(call.ArgAfter("--disallowedTools"), StartsWith("Write,"));
  EXPECT_EQ(call.ArgAfter("--resume"), "s-workflow");
  EXPECT_THAT(call.Text(), AllOf(HasSubstr("billing"), HasSubstr("builds on:\n- inputs/plan.md"),
                                 Not(HasSubstr("Must be brief"))));
  const json::Value bound = Events(task_, "skill_bound").at(0);
  EXPECT_EQ(bound["installed"], true);
  // The binding records where a value came from: "task" means that the task's skill_params
  // supplied it.
  EXPECT_EQ(bound["origin"]["area"], "task");
  EXPECT_FALSE(os::Exists(path::Join(call.WorkDir, bound["installed_dir"].String())));
  EXPECT_EQ(db_.Count("skill_invocations WHERE outcome = 'success' AND tokens_total = 1200"), 1);
}

// The first run leaves session s-1 on its row, and the second resumes it. A resumed agent knows
// the old text of the skill, so the prompt has to carry the new one.
TEST_F(LightRunTest, AContinuationResumesAndLearnsOfAChangedSkill) {
  CallSkill("audit");
  Answers(Script().ClaudeAnswers({.SessionID = "s-1"}));
  ASSERT_TRUE(Run("skill"));
  // Rewrites the file in place and leaves the skill's row alone, so the task still calls the same
  // skill with another text.
  test::WriteSkill(config_.Root(), "skills/audit", "", "Do it twice.");
  Set("is_continuation", true);
  services_->Messages = "Also look at the tests.";
  ASSERT_TRUE(Run("skill"));

  const test::AgentCall call = agent_.Calls().at(1);
  EXPECT_EQ(call.ArgAfter("--resume"), "s-1");
  EXPECT_THAT(call.Text(), AllOf(HasSubstr("## Skill update"), HasSubstr("Do it twice."),
                                 HasSubstr("Also look at the tests.")));
  // The mark holds for one run and is cleared by it, or the next run would be taken for a
  // continuation too.
  EXPECT_EQ(db_.Count("tasks WHERE is_continuation"), 0);
}

// Three rounds of one watch: without an image it answers by itself, with one it runs the agent,
// and without a new one it answers by itself again.
TEST_F(LightRunTest, AWatchAnswersByItselfUntilItHasAnImage) {
  CallSkill("image2text", "parameters:\n  - name: folder\n  - name: mode\n");
  // With no vendor on the task the notice names "google", which shows the fallback of this skill.
  // The folder's blanks are trimmed, and the empty mode reads as auto.
  Set("agent_vendor", "");
  Set("skill_params", json::Object{{"folder", " shots "}});
  ASSERT_TRUE(Run("skill"));
  EXPECT_EQ(ResultText(), "Watching `shots` in auto mode.");
  EXPECT_THAT(services_->Watches.at(0).Params,
              ElementsAre(Pair("folder", HasSubstr("shots")), Pair("mode", "")));
  EXPECT_EQ(notices_->Of<notify::TaskSuccess>().at(0).AgentVendor, "google");
  EXPECT_THAT(agent_.Calls(), IsEmpty());

  // The scripted program is claude, so the task needs this vendor before a round can reach the
  // agent.
  Set("agent_vendor", "anthropic");
  services_->Images = {config_.Root().Write("shots/a.png", "png")};
  ASSERT_TRUE(Run("skill"));
  EXPECT_EQ(ResultText(), "The answer.");

  // A round without a new image answers by itself again, and keeps the answer of the last.
  services_->Images.clear();
  // Calls add up over the rounds, so the third is measured against the count before it.
  const size_t calls = agent_.Calls().size();
  ASSERT_TRUE(Run("skill"));
  EXPECT_EQ(agent_.Calls().size(), calls);
  EXPECT_EQ(ResultText(), "The answer.");
}

// The watch is started before the run row is inserted, so a refusal leaves no row behind.
TEST_F(LightRunTest, AWatchThatCannotStartFailsTheTask) {
  CallSkill("image2text");
  services_->WatchStarts = Error("no such folder");
  EXPECT_FALSE(Run("skill"));
  ExpectFailedBeforeRun("no such folder");
}

TEST_F(LightRunTest, AdministrationIsRefusedUnlessSwitchedOn) {
  EXPECT_FALSE(Run("admin"));
  ExpectFailedBeforeRun("admin task refused — admin tasks are disabled");
}

TEST_F(LightRunTest, ADisabledSkillFailsTheTask) {
  CallSkill("audit");
  db_.Exec("UPDATE skills SET enabled = FALSE");
  EXPECT_FALSE(Run("skill"));
  ExpectFailedBeforeRun("is disabled");
}

// The reason is kept twice: in the failure notice and as an event of its own on the task.
TEST_F(LightRunTest, AnUnresolvedInputFailsTheTask) {
  services_->Inputs = Error("artifact 4 is gone");
  EXPECT_FALSE(Run("research"));
  ExpectFailedBeforeRun("artifact 4 is gone");
  EXPECT_EQ(Events(task_, "artifact_input_unresolved").size(), 1U);
}

TEST_F(LightRunTest, AResultFolderThatCannotBeMadeFailsTheTask) {
  // The work folder is set to a plain file, below which no folder can be made. The error has to
  // name that path.
  config_.Set("SKILL_WORK_DIR", config_.Root().Write("a-file", ""));
  EXPECT_FALSE(Run("research"));
  ExpectFailedBeforeRun("a-file");
}

TEST_F(LightRunTest, ARunRowThatCannotBeInsertedFailsTheTask) {
  // The table is still empty, so the constraint can be added, and from then on it refuses each
  // insert.
  db_.Exec("ALTER TABLE task_runs ADD CHECK (FALSE)");
  services_->Messages = "Hurry.";
  EXPECT_FALSE(Run("research"));
  ExpectFailedBeforeRun("could not record the run");
  // The operator's message must be there for the next attempt: a run that never started may not
  // use it up.
  EXPECT_EQ(services_->Messages, "Hurry.");
}

// The task of this fixture has no repo_id, so there is nothing to verify.
TEST_F(LightRunTest, VerificationNeedsARepository) {
  CallSkill("task-verify");
  EXPECT_FALSE(Run("skill"));
  ExpectFailedBeforeRun("task-verify needs a repository");
}

// Billing by key without a key blocks the task, which may still go on later, so the workflow hears
// nothing. The vendor "pi" fails it, which is an end that the workflow has to know.
TEST_F(LightRunTest, OnlyTheGateThatFailsTheTaskTellsItsWorkflow) {
  EXPECT_FALSE(Run("research", "api"));
  EXPECT_EQ(StatusOf(task_), "blocked");
  EXPECT_THAT(services_->Outcomes, IsEmpty());

  Set("agent_vendor", "pi");
  EXPECT_FALSE(Run("research"));
  EXPECT_EQ(StatusOf(task_), "failed");
  EXPECT_THAT(services_->Outcomes, ElementsAre(false));
}

// The row is cancelled before the call, while the job's context is still live, so the run has to
// find this out from the database.
TEST_F(LightRunTest, ACancelBeforeTheRunStartsNoAgent) {
  Set("status", "cancelled");
  EXPECT_FALSE(Run("research"));
  ExpectNothingFollowed("cancelled");
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

// The cancelled status stands and no result file is written, but the artifacts are still harvested
// once and the run row is closed as cancelled.
TEST_F(LightRunTest, ACancelDuringTheRunStays) {
  EXPECT_FALSE(RunMeddling([&] { Set("status", "cancelled"); }));
  ExpectNothingFollowed("cancelled");
  EXPECT_EQ(RunRow()["status"], "cancelled");
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("\nresearch run cancelled by the operator\n"));
  EXPECT_EQ(ResultText(), "(absent)");
  EXPECT_EQ(services_->Harvests.size(), 1U);
}

TEST_F(LightRunTest, ACancelAtTheLastMomentStays) {
  // The agent has succeeded by now, and saving "test" without a look at the status would undo the
  // operator's cancel.
  services_->OnHarvest = [&] { Set("status", "cancelled"); };
  EXPECT_FALSE(Run("research"));
  ExpectNothingFollowed("cancelled");
}

// The job stops but nobody cancelled the task, so it stays "running" to be taken up again.
TEST_F(LightRunTest, AShutdownLeavesTheTaskForTheNextWorker) {
  EXPECT_FALSE(RunMeddling([&] { job_.Cancel(); }));
  ExpectNothingFollowed("running");
  // An empty session id is stored as null, so a string shows that the stopped run left one to
  // resume.
  EXPECT_TRUE(RunRow()["session_id"].IsString());
}

// The job is cancelled once the agent is through. The status is saved all the same and the post
// action tried, as running the task again would repeat finished work.
TEST_F(LightRunTest, AShutdownDoesNotLoseAFinishedRun) {
  services_->OnHarvest = [&] { job_.Cancel(); };
  EXPECT_TRUE(Run("research"));
  EXPECT_EQ(StatusOf(task_), "test");
  EXPECT_EQ(Events(task_, "post_action_failed").size(), 1U);
}

// The counterpart of the test above: the work is finished, but the database refuses the status and
// the stop ends the wait for it. As "test" was not saved, the answer is false and nobody is told
// of a success.
TEST_F(LightRunTest, AStopThatKeepsTheStatusFromTheDatabaseLeavesTheTaskToItsJob) {
  services_->OnHarvest = [&] { job_.Cancel(); };
  RefuseStatus("test");
  EXPECT_FALSE(Run("research"));
  ExpectNothingFollowed("running");
}

// No notice, nor the workflow's hook, tells of a failure that did not stand.
TEST_F(LightRunTest, AFailureBeforeTheRunThatAStopKeepsFromTheDatabaseLeavesTheTaskToItsJob) {
  // Counts the waits logged so far, since the log is shared by both cases below.
  const auto waits = [&] { return CountOf(log_.Text(), "Run waits for the database"); };
  const std::pair<std::string_view, std::function<void()>> failures[] = {
      {"an input that cannot be had", [&] { services_->Inputs = Error("artifact 4 is gone"); }},
      {"a vendor that is off",
       [&] {
         // Undoes the error of the case before, or this one would fail on its inputs and not get
         // as far as the vendor.
         services_->Inputs = std::vector<std::string>{};
         Set("agent_vendor", "pi");
       }},
  };
  RefuseStatus("failed");
  for (const auto& [name, arrange] : failures) {
    arrange();
    const size_t before = waits();
    // A new scope for each case, as one that is cancelled stays so.
    const CancelScope job = ctx_.WithCancel();
    std::optional<bool> succeeded;
    {
      const std::jthread run([&] {
        succeeded = RunLightweightTask(job, runner_, task_, "research", "max", std::nullopt);
        RunAfterJob(ctx_, runner_, task_);
      });
      // EXPECT and not ASSERT: leaving here would skip the cancel, and joining the thread would
      // then wait for a run that is itself waiting for the database.
      EXPECT_TRUE(test::Eventually([&] { return waits() > before; })) << name;
      job.Cancel();
    }
    EXPECT_EQ(succeeded, false) << name;
    ExpectNothingFollowed("running");
  }
}

// The decision is opened while the agent works, and the status "pending" is refused until
// AnswerAgain. The wait has to show in the log first, or the test could pass without an outage.
TEST_F(LightRunTest, AnOpenDecisionSuspendsTheTaskOnceTheDatabaseIsBack) {
  db_.SetSetting("side_effect_gate", true);
  RefuseStatus("pending");
  std::optional<bool> succeeded;
  {
    const std::jthread run([&] {
      succeeded =
          RunMeddling([&] { db_.Insert("decision_points", {{"task_id", task_}, {"kind", "publish"}}); });
    });
    EXPECT_TRUE(test::Eventually([&] { return log_.Contains("Run waits for the database"); }));
    AnswerAgain();
  }
  EXPECT_EQ(succeeded, false);
  ExpectNothingFollowed("pending");
}

TEST_F(LightRunTest, AnOpenDecisionSuspendsTheTask) {
  db_.SetSetting("side_effect_gate", true);
  EXPECT_FALSE(
      RunMeddling([&] { db_.Insert("decision_points", {{"task_id", task_}, {"kind", "publish"}}); }));
  ExpectNothingFollowed("pending");
  // The run row keeps its session although no result is published, so the work can be resumed once
  // the decision is made.
  EXPECT_EQ(RunRow()["session_id"], "s-1");
  EXPECT_EQ(ResultText(), "(absent)");
}

// Gives the task a repository named "app", cloned from a remote made for the test. The remote is a
// member, and so exists before the constructor's body asks for its path.
class LightRunUnixTest : public LightRunTest {
 protected:
  LightRunUnixTest() { Set("repo_id", db_.InsertRepo({{"name", "app"}, {"clone_url", origin_.Path()}})); }

  const test::GitRepo origin_ = test::GitRepo::CreateRemote();
};

// A run without git gets a worktree that is removed afterwards, and the result folder as an extra
// one to write to. A skill that declares git keeps its worktree, on a branch named after the
// task's key in lower case: AB-1 gives agent/ab-1.
TEST_F(LightRunUnixTest, OnlyAGitCapableRunKeepsItsWorktree) {
  ASSERT_TRUE(Run("research"));
  const test::AgentCall reader = agent_.Calls().at(0);
  EXPECT_THAT(reader.Text(), HasSubstr("This is a read/answer task"));
  EXPECT_EQ(reader.ArgAfter("--add-dir"), ResultFolder("AB-1"));
  EXPECT_FALSE(os::Exists(reader.WorkDir));

  CallSkill("tidy", "git: true\n");
  ASSERT_TRUE(Run("skill"));
  const test::AgentCall writer = agent_.Calls().at(1);
  EXPECT_THAT(writer.Text(), HasSubstr("this is a temporary worktree of 'app'"));
  EXPECT_EQ(test::GitRepo(writer.WorkDir).CurrentBranch(), "agent/ab-1");
}

TEST_F(LightRunUnixTest, ARunThatMayNotUseGitLeavesALocalCheckoutAsItFoundIt) {
  const test::GitRepo checkout = test::GitRepo::Create();
  checkout.Write("notes.txt", "the operator's own");
  // For a "local" repository gitea_url holds the path of the operator's checkout, and the run
  // works there and not in a worktree.
  db_.Exec("UPDATE repos SET provider = 'local', gitea_url = $1", checkout.Path());
  Answers(Script().Write("PLAN.md", "plan").Write("docs/draft.md", "draft").ClaudeSucceeds());
  ASSERT_TRUE(Run("research"));
  // The operator's untracked file is all that remains; what the run made has moved to the result
  // folder, with docs/draft.md still under docs.
  EXPECT_EQ(checkout.Git({"status", "--porcelain"}), "?? notes.txt");
  EXPECT_EQ(os::ReadFile(path::Join(ResultFolder("AB-1"), "PLAN.md")).value_or(""), "plan");
  EXPECT_EQ(os::ReadFile(path::Join(ResultFolder("AB-1"), "docs/draft.md")).value_or(""), "draft");
  EXPECT_THAT(TaskLogOf("AB-1"),
              HasSubstr("[workdir] moved PLAN.md, which the run left in the checkout, to "));

  // A tracked file that the run changes is put back, and the run's version kept; the operator's own change
  // stays.
  checkout.Commit({{"CHANGELOG.md", "committed"}});
  checkout.Write("README.md", "the operator's edit");
  Answers(Script().Write("CHANGELOG.md", "the run's").ClaudeSucceeds());
  ASSERT_TRUE(Run("research"));
  // The blank before M means changed but not staged, so putting CHANGELOG.md back has left the
  // operator's edit of README.md and the index alone. The file notes.txt is no longer listed, as
  // the commit above took it in.
  EXPECT_EQ(checkout.Git({"status", "--porcelain"}), " M README.md");
  EXPECT_EQ(checkout.Read("CHANGELOG.md"), "committed");
  EXPECT_EQ(checkout.Read("README.md"), "the operator's edit");
  EXPECT_EQ(os::ReadFile(path::Join(ResultFolder("AB-1"), "CHANGELOG.md")).value_or(""), "the run's");
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("[workdir] restored CHANGELOG.md, which the run changed in the "
                                           "checkout; its version is in "));

  // One that it replaces by a pipe, which holds nothing to keep, is put back too, and the log says so.
  Answers(Script().Delete("CHANGELOG.md").Run({"mkfifo", "CHANGELOG.md"}).ClaudeSucceeds());
  // The run deletes the tracked file and makes a pipe of the same name. The log must call this a
  // change and not a removal, and say why no version is kept.
  ASSERT_TRUE(Run("research"));
  EXPECT_EQ(checkout.Read("CHANGELOG.md"), "committed");
  EXPECT_THAT(
      TaskLogOf("AB-1"),
      AllOf(HasSubstr("[workdir] restored CHANGELOG.md, which the run changed in the checkout; its "
                      "version is not kept: it was a pipe or another special file, which holds nothing"),
            Not(HasSubstr("which the run removed"))));

  // One that may use git works in the checkout as the operator asked.
  CallSkill("tidy", "git: true\n");
  Answers(Script().Write("TIDY.md", "tidied").ClaudeSucceeds());
  ASSERT_TRUE(Run("skill"));
  EXPECT_EQ(checkout.Read("TIDY.md"), "tidied");
}

// What the operator had changed and not committed in the checkout, tracked or not, gets its content and its
// permissions back whatever the run did to it, and the run's version is kept in the result folder.
TEST_F(LightRunUnixTest, ARunThatMayNotUseGitGivesTheOperatorsPendingWorkBack) {
  const test::GitRepo checkout = test::GitRepo::Create();
  checkout.Commit({{"notes.txt", "committed"}, {"todo.txt", "committed"}});
  checkout.Write("notes.txt", "the operator's edit");
  checkout.Write("todo.txt", "the operator's list");
  checkout.Write("mine.txt", "the operator's own");
  // Git records no more of a file's mode than whether it is executable, so its status cannot tell
  // whether 0600 came back. That is why the mode is checked by itself below.
  ASSERT_OK(os::Chmod(checkout.Path("mine.txt"), 0600));
  db_.Exec("UPDATE repos SET provider = 'local', gitea_url = $1", checkout.Path());
  Answers(Script()
              .Write("notes.txt", "the run's notes")
              .Delete("todo.txt")
              .Write("mine.txt", "the run's own")
              .ClaudeSucceeds());
  ASSERT_TRUE(Run("research"));

  EXPECT_EQ(checkout.Read("notes.txt"), "the operator's edit");
  EXPECT_EQ(checkout.Read("todo.txt"), "the operator's list");
  EXPECT_EQ(checkout.Read("mine.txt"), "the operator's own");
  EXPECT_EQ(os::Permissions(checkout.Path("mine.txt")).value_or(0), 0600);
  // Both tracked files differ from the commit again and nothing is staged, just as the operator
  // left them. A restore from the commit would have dropped them from this list.
  EXPECT_EQ(checkout.Git({"status", "--porcelain"}), " M notes.txt\n M todo.txt\n?? mine.txt");
  const std::string result = ResultFolder("AB-1");
  EXPECT_EQ(os::ReadFile(path::Join(result, "notes.txt")).value_or(""), "the run's notes");
  EXPECT_EQ(os::ReadFile(path::Join(result, "mine.txt")).value_or(""), "the run's own");
  EXPECT_THAT(
      TaskLogOf("AB-1"),
      AllOf(HasSubstr(fmt::format("[workdir] restored notes.txt, which the run changed in the checkout; "
                                  "its version is in {}\n",
                                  path::Join(result, "notes.txt"))),
            HasSubstr(fmt::format("[workdir] restored mine.txt, which the run changed in the checkout; "
                                  "its version is in {}\n",
                                  path::Join(result, "mine.txt"))),
            HasSubstr("[workdir] restored todo.txt, which the run removed from the checkout\n")));
}

// A pipe that the run puts in the place of a folder on the way to a file that the operator had removed
// holds nothing and is no file of the run's for the result folder: where it cannot be taken away, the log
// says that it stays.
TEST_F(LightRunUnixTest, APipeOfTheRunsThatCannotBeRemovedIsSaidToStay) {
  const test::GitRepo checkout = test::GitRepo::Create();
  checkout.Commit({{"docs/old.md", "the old plan"}});
  // The operator's pending change is a removal, so the run's pipe takes a name that was free when
  // the run began.
  ASSERT_OK(os::RemoveAll(checkout.Path("docs")));
  db_.Exec("UPDATE repos SET provider = 'local', gitea_url = $1", checkout.Path());
  Answers(Script().Run({"/usr/bin/mkfifo", "docs"}).ClaudeSucceeds());
  const std::string pipe = checkout.Path("docs");
  bool succeeded = false;
  // The callback sees each change of a name before it happens: nullopt lets it through, and a
  // negative error number is given as its answer. An empty To is a removal, so here just the
  // removal of the pipe fails, as busy.
  test::RaceNameChanges([&] { succeeded = Run("research"); },
                        [&](const test::NameChange& call) -> std::optional<int> {
                          if (call.From != pipe || !call.To.empty()) return std::nullopt;
                          return -EBUSY;
                        });
  EXPECT_TRUE(succeeded);
  EXPECT_THAT(TaskLogOf("AB-1"),
              AllOf(HasSubstr("[workdir] docs stays in the checkout: it is a pipe or another special file, "
                              "which holds nothing, and could not be removed"),
                    Not(HasSubstr("could not be moved to the result folder"))));
}

// A folder of the run's that goes from the checkout with nothing of it kept is said to be removed, and why
// nothing is kept: here a repository that the run made in the checkout, which a process that the run left
// empties of all but a pipe as the worker moves it to a result folder on another volume.
TEST_F(LightRunUnixTest, AFolderOfTheRunsThatGoesWithNothingKeptIsSaidToBeRemoved) {
  const test::GitRepo checkout = test::GitRepo::Create();
  db_.Exec("UPDATE repos SET provider = 'local', gitea_url = $1", checkout.Path());
  Answers(Script().Run({"git", "init", "-q", "sub"}).ClaudeSucceeds());
  const std::string sub = checkout.Path("sub");
  // Counts the moves of the folder. The increment is last in the condition, so other name changes
  // do not add to it, and a second move would pass untouched but be counted.
  int raced = 0;
  bool succeeded = false;
  test::RaceNameChanges([&] { succeeded = Run("research"); },
                        [&](const test::NameChange& call) -> std::optional<int> {
                          // The folder may be named with a slash at its end, which is trimmed
                          // before comparing.
                          if (TrimSuffix(call.From, "/") != sub || call.To.empty() || raced++ > 0)
                            return std::nullopt;
                          // Happens between the worker's decision to move the folder and the move
                          // itself: the repository's data go and a pipe takes their place. The
                          // move is then refused, so the contents have to be copied, and there is
                          // nothing left to copy.
                          EXPECT_OK(os::RemoveAll(path::Join(sub, ".git")));
                          EXPECT_EQ(test::Must(proc::Run(ctx_, {"mkfifo", path::Join(sub, "pipe")})).ExitCode,
                                    0);
                          // As a result folder on another volume answers.
                          return -EXDEV;
                        });
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(raced, 1);
  EXPECT_FALSE(os::Lstat(sub));
  EXPECT_THAT(
      TaskLogOf("AB-1"),
      HasSubstr("[workdir] removed sub/, which the run left in the checkout; nothing of it is kept: left "
                "out, as pipes and other special files hold nothing: sub/pipe\n"));
  // Not even an empty folder may appear among the results, as the log says that nothing was kept.
  EXPECT_FALSE(os::Lstat(path::Join(ResultFolder("AB-1"), "sub")));
}

// The parent's run names the branch agent/ab-0, which does not exist at first, so the prompt warns
// of it. Once the branch is there the child works on it.
TEST_F(LightRunUnixTest, APostActionsChildSeesItsParentsBranchOrIsWarned) {
  const int64_t parent = db_.InsertTask();
  db_.Insert("task_runs", {{"task_id", parent}, {"branch", "agent/ab-0"}});
  Set("created_by", "post_action");
  Set("depends_on", std::vector{parent});
  ASSERT_TRUE(Run("skill"));
  EXPECT_THAT(agent_.Calls().at(0).Text(), HasSubstr("IMPORTANT: the parent task's branch `agent/ab-0`"));

  test::GitRepo(git_.MirrorPath("app")).PushCommit("agent/ab-0", {{"work.txt", "done"}});
  // This git command fails unless HEAD has work.txt, which is on the parent's branch alone, so a
  // success proves what was checked out.
  Answers(Script().Run({"git", "cat-file", "-e", "HEAD:work.txt"}).ClaudeSucceeds());
  EXPECT_TRUE(Run("skill"));
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("[post-action] reviewing the parent task's branch agent/ab-0\n"));
}

TEST_F(LightRunUnixTest, ACheckoutThatFailsFailsTheTask) {
  db_.Exec("UPDATE repos SET default_branch = 'missing'");
  EXPECT_FALSE(Run("research"));
  ExpectFailedBeforeRun("git worktree add failed");
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("[error] could not prepare repo app working directory"));
}

// Renaming the column makes the query fail although the repository is there. The message has to
// tell this apart from a task without a repository.
TEST_F(LightRunUnixTest, VerificationOfARepositoryWhoseRowCannotBeReadSaysSo) {
  CallSkill("task-verify");
  db_.Exec("ALTER TABLE repos RENAME COLUMN lint_cmd TO lint_command");
  EXPECT_FALSE(Run("skill"));
  ExpectFailedBeforeRun("could not read the repository's verification commands: ");
  EXPECT_THAT(TaskLogOf("AB-1"), Not(HasSubstr("needs a repository")));
}

TEST_F(LightRunUnixTest, VerificationRunsTheRepositorysCommandsWithoutAnAgent) {
  CallSkill("task-verify");
  // This vendor fails a task that needs an agent, so the success below shows that verification
  // runs none.
  Set("agent_vendor", "pi");
  ASSERT_TRUE(Run("skill"));
  EXPECT_THAT(ResultText(),
              AllOf(StartsWith("# Quality check: PASS\n\nRevision: `" + origin_.Rev()),
                    HasSubstr("No pre/build/test/lint command is set"), EndsWith("}\n```\n</details>\n")));

  // The build stops with 3 after two lines of output, and the test command, which would succeed,
  // is skipped with 0 ms because a step before it failed.
  db_.Exec("UPDATE repos SET build_cmd = 'echo one; echo two; exit 3', test_cmd = 'true'");
  EXPECT_FALSE(Run("skill"));
  EXPECT_EQ(StatusOf(task_), "failed");
  EXPECT_THAT(ResultText(),
              AllOf(HasSubstr("` — failed, exit 3, "), HasSubstr("one\n  two\n"),
                    HasSubstr("- **test** `true` — skipped, 0 ms\n"), HasSubstr("\n## Failure\n\n```\n")));
  // A failed check is still a finished report: the file and the run row hold the same text, unlike
  // after an agent's failure, which leaves no result file.
  EXPECT_EQ(RunRow()["claude_output"].String(), ResultText());
  EXPECT_THAT(services_->Outcomes, ElementsAre(true, false));
  // The post action's trigger is "always", so it is tried after the pass and after the failure.
  EXPECT_EQ(Events(task_, "post_action_failed").size(), 2U);
  EXPECT_EQ(db_.Count("skill_invocations WHERE outcome IS NOT NULL"), 2);
}

}  // namespace
}  // namespace qv::runner
