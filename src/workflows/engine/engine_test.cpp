/*
 * Runs the workflow engine against a database and checks what it leaves there: workflow status and
 * detail, step tasks, harness notes and the queue. A typical test starts a workflow from a
 * template, files a step's document, marks the task finished and then calls the after-run hook.
 * That order matters, because the hook judges the document and the task status that are already
 * stored. The engine is a value without memory, so all state that links one call to the next sits
 * in the rows, and a test can edit them with SQL to set up lost work, old timestamps or a changed
 * skill. Sweeps and fan-out hooks also run on parallel threads to check that a step is created or
 * moved on only once.
 */
#include "workflows/engine/engine.h"

#include <algorithm>
#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "workflows/core/errors.h"
#include "workflows/engine/testing.h"
#include "workflows/templates/templates.h"

namespace qv::workflows {
namespace {

using qv::test::FailsAs;
using qv::test::FailsWith;
using qv::test::IsOkAnd;
using qv::test::Must;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// Meets the contract of the `feature` plan step: front matter with `files_to_touch` and both the
// Approach and Order sections.
constexpr std::string_view kGoodPlan =
    "---\nfiles_to_touch:\n  - src/a.cpp\n---\n## Approach\nChange a.\n\n## Order\n1. a\n";
// Differs in what the gate sees by the absent `## Order` section, so it yields a `[section]`
// finding instead of the `[artifact]` one for a document that was never written.
constexpr std::string_view kPlanWithoutOrder =
    "---\nfiles_to_touch: [src/a.cpp]\n---\n## Approach\nChange a.\n";

class EngineTest : public ::testing::Test, public test::EngineFixture {
 protected:
  // The blanks around the description are deliberate: the first test expects the goal text in the
  // prompt without them.
  Workflow Start(std::string_view template_name, WorkflowOptions options = {}) {
    return Must(Engine().Start(ctx_, {.Title = "Add a",
                                      .Description = "  The goal.  ",
                                      .RepoID = repo_,
                                      .Template = std::string(template_name),
                                      .Options = std::move(options)}));
  }

  // Answers an empty string both for a workflow without a detail and for a detail without a
  // `kind`, so a test can assert that nothing was recorded.
  std::string Kind(int64_t workflow_id) {
    return db_.Get<std::string>("SELECT COALESCE(status_detail->>'kind', '') FROM workflows WHERE id = $1",
                                workflow_id);
  }

  // Expects OK whatever the outcome: a gate retry, a park or a race lost to another hook is a
  // normal result and not an error of the hook. `success` is only what the caller reports; the
  // status in the task row is set separately, by `Finish`.
  void AfterRun(int64_t task_id, bool success = true) {
    EXPECT_OK(Engine().AfterRun(ctx_, task_id, success));
  }

  // The tests here start the new template by its name, so they can ignore the id that this
  // returns.
  int64_t CreateTemplate(std::string name, workflow::Definition steps) {
    return Must(WorkflowTemplates(db_.Pool()).Create(ctx_, name, "", std::move(steps))).ID;
  }
};

// Follows the whole path of a two-step workflow, with the sign-off wait between the steps.
TEST_F(EngineTest, FeatureRunsFromPlanThroughSignoffToDone) {
  const Workflow flow = Start("feature");
  EXPECT_EQ(flow.Key, fmt::format("WF-API-{}", flow.ID));
  EXPECT_EQ(flow.Status, "running");
  // Edges record the path walked as "from>to"; `start` and `end` are the outer points, so a
  // finished run of two steps has three of them.
  EXPECT_THAT(flow.State.Edges, ElementsAre("start>plan"));
  const int64_t plan = TaskOf(flow.ID, "plan");
  EXPECT_THAT(Queued(), ElementsAre(plan));
  using PlanRow =
      std::tuple<std::string, std::string, std::string, std::optional<int64_t>, std::string, std::string>;
  const auto [key, type, acceptance, skill, description, status] = db_.Get<PlanRow>(
      "SELECT task_key, task_type, acceptance, skill_id, description, status FROM tasks WHERE id = $1", plan);
  EXPECT_EQ(key, flow.Key + "-PLAN");
  EXPECT_EQ(type, "skill");
  EXPECT_EQ(acceptance, "`PLAN.md` satisfies its contract.");
  EXPECT_EQ(skill, db_.Get("SELECT id FROM skills WHERE name = 'workflow-plan'"));
  EXPECT_EQ(status, "pending");
  // The title and the trimmed description together form the goal section.
  EXPECT_THAT(description, HasSubstr("Workflow " + flow.Key + " · Plan\n\n## Goal\nAdd a\n\nThe goal.\n\n"));
  EXPECT_THAT(description, HasSubstr("1. Plan (light) — ← this step\n2. Implement (coding) — ahead\n\n"));
  EXPECT_THAT(description, HasSubstr("Write `PLAN.md` in your result folder.\nIt must have the sections"));

  const int64_t plan_doc = File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  AfterRun(plan);
  // The document passes its gate, but without `AutoApprovePlan` the plan step stops for the
  // operator; the detail keeps the artifact to approve and the verdict of the gate.
  EXPECT_EQ(Status(flow.ID), "waiting");
  const json::Value waiting = Detail(flow.ID);
  EXPECT_EQ(waiting["kind"].String(), "signoff");
  EXPECT_EQ(waiting["artifact_id"].Int(), plan_doc);
  EXPECT_EQ(waiting["gate"]["verdict"].String(), "pass");

  // Both calls expect "waiting". The first one turns the workflow to running, so the second is
  // refused although it loads the row afresh; a double approval therefore cannot create the next
  // step twice.
  EXPECT_OK(Engine().Advance(ctx_, Load(flow.ID), key, std::nullopt, "waiting"));
  EXPECT_THAT(Engine().Advance(ctx_, Load(flow.ID), key, std::nullopt, "waiting"),
              FailsWith("workflow: not allowed in its current state: no step waits for approval"));
  const int64_t implement = TaskOf(flow.ID, "implement");
  EXPECT_EQ(Kind(flow.ID), "implement");
  // PostgreSQL prints jsonb with a blank after the colon, which the expected text must match. The
  // doubled braces are the escapes of the format string: for artifact 7 the result is
  // `[{"artifact_id": 7}]`.
  EXPECT_EQ(db_.Get<std::string>("SELECT input_artifacts::text FROM tasks WHERE id = $1", implement),
            fmt::format(R"([{{"artifact_id": {}}}])", plan_doc));
  EXPECT_EQ(
      db_.Get<std::string>("SELECT array_to_string(depends_on, ',') FROM tasks WHERE id = $1", implement),
      std::to_string(plan));
  EXPECT_THAT(
      db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", implement),
      HasSubstr("Implement your pinned inputs. Touch only the files the `PLAN.md` of step Plan lists in its "
                "`files_to_touch`.\nBefore you finish, make sure your branch merges"));

  // No document is filed for the coding step, and its successful run ends the workflow directly.
  Finish(implement);
  AfterRun(implement);
  EXPECT_EQ(Status(flow.ID), "done");
  EXPECT_EQ(Detail(flow.ID)["task_key"].String(), flow.Key + "-IMPLEMENT");
  const Workflow done = Load(flow.ID);
  EXPECT_THAT(done.State.Edges, ElementsAre("start>plan", "plan>implement", "implement>end"));
  EXPECT_THAT(done.State.FanOut, ::testing::IsEmpty());
  EXPECT_EQ(done.State.Runs, (std::map<std::string, int64_t>{{"implement", 1}, {"plan", 1}}));
  // Each task was queued exactly once, in the order of the steps; the refused second `Advance`
  // queued nothing.
  EXPECT_THAT(Queued(), ElementsAre(plan, implement));
}

// Each refusal must come before anything lasting is written, which the two counts at the end check
// for all cases together.
TEST_F(EngineTest, StartRefusesWhatCannotRun) {
  const WorkflowEngine engine = Engine();
  // A title of blanks counts as missing.
  EXPECT_THAT(engine.Start(ctx_, {.Title = " ", .RepoID = repo_, .Template = "feature"}),
              FailsWith("workflow: invalid request: title, repo_id and a template are required"));
  EXPECT_THAT(engine.Start(ctx_, {.Title = "t", .RepoID = repo_, .Template = "nothing"}),
              FailsWith("workflow: invalid request: unknown template"));
  // An unknown template id is an error even beside a valid name: the engine does not fall back to
  // the name.
  EXPECT_THAT(
      engine.Start(ctx_, {.Title = "t", .RepoID = repo_, .TemplateID = 999999, .Template = "feature"}),
      FailsAs(kErrWorkflowInvalid));
  // Zero is refused and does not mean "no limit"; leaving the option out does.
  EXPECT_THAT(
      engine.Start(ctx_,
                   {.Title = "t", .RepoID = repo_, .Template = "feature", .Options = {.MaxCostUSD = 0.0}}),
      FailsWith("workflow: invalid request: max_cost_usd must be positive"));
  // `workflow-plan` belongs to the later `merge` step of `multi-review`, so this shows that
  // `Start` checks the skills of the steps ahead and not just those of the first one.
  db_.Exec("UPDATE skills SET enabled = FALSE WHERE name = 'workflow-plan'");
  EXPECT_THAT(engine.Start(ctx_, {.Title = "t", .RepoID = repo_, .Template = "multi-review"}),
              FailsAs(kErrStepSkillUnavailable))
      << "the second step's skill is off";
  EXPECT_EQ(db_.Count("workflows"), 0);
  EXPECT_EQ(db_.Count("tasks"), 0);
}

// Two failed gates send the same task back to work and the third parks the workflow.
// `AutoApprovePlan` takes the sign-off out of the way, so a pass leads straight to the next step.
TEST_F(EngineTest, GateRetriesTwiceInTheSameTaskThenParks) {
  const Workflow flow = Start("feature", {.AutoApprovePlan = true});
  const int64_t plan = TaskOf(flow.ID, "plan");
  File(plan, "PLAN.md", kPlanWithoutOrder);
  for (int64_t retry = 1; retry <= 2; ++retry) {
    Finish(plan);
    AfterRun(plan);
    EXPECT_EQ(Status(flow.ID), "running");
    EXPECT_EQ(Kind(flow.ID), "gate_retry");
    EXPECT_EQ(Detail(flow.ID)["gate"]["retries"].Int(), retry);
    // A retry reuses the task row as a continuation; a new task would lose the session and change
    // the key that the retries are counted under.
    EXPECT_EQ(db_.Count("tasks WHERE id = $1 AND status = 'pending' AND is_continuation", plan), 1);
    // The session is added only after the first retry. The first note is thus written for a task
    // without a session and the second for one that can resume, which is the difference the notes
    // are checked for.
    if (retry == 1) db_.Insert("task_runs", {{"task_id", plan}, {"session_id", "s-1"}});
  }
  const auto notes = db_.All<std::string>(
      "SELECT body FROM task_messages WHERE to_task_id = $1 AND from_task_key = 'harness' ORDER BY id", plan);
  ASSERT_THAT(notes, SizeIs(2));
  EXPECT_THAT(notes[0], HasSubstr("1. [section] missing section `## Order`\n"));
  EXPECT_THAT(notes[0], HasSubstr("<artifact>\n---\nfiles_to_touch"))
      << "no session: the document goes along";
  EXPECT_THAT(notes[1], Not(HasSubstr("<artifact>"))) << "a resumed session has it";

  // The document still lacks the section, and with two retries used the third failure gets no
  // further one.
  Finish(plan);
  AfterRun(plan);
  EXPECT_EQ(Status(flow.ID), "parked");
  EXPECT_EQ(Kind(flow.ID), "gate_parked");
  EXPECT_EQ(Detail(flow.ID)["gate"]["verdict"].String(), "park");
  EXPECT_EQ(Detail(flow.ID)["gate_findings"][0]["message"].String(), "missing section `## Order`");
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", flow.ID), 1);

  // A gate park is not final: the same task may run again, and a document that passes now moves
  // the parked workflow on without a call to `Resume`.
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  AfterRun(plan);
  EXPECT_EQ(Kind(flow.ID), "implement") << "a parked step that passes moves on";
}

// Without a document there is nothing to hold against the contract, so the gate reports its
// absence and not a finding for each missing section.
TEST_F(EngineTest, MissingDocumentIsOneFinding) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  Finish(plan);
  AfterRun(plan);
  EXPECT_EQ(Kind(flow.ID), "gate_retry");
  EXPECT_THAT(db_.Get<std::string>("SELECT body FROM task_messages WHERE to_task_id = $1", plan),
              HasSubstr("1. [artifact] the Plan task wrote no `PLAN.md`\n"));
}

// A gate carried into the next step's detail judged another step: it must not count against this one.
TEST_F(EngineTest, GateRetriesCountOnlyForTheStepTheyJudged) {
  // Both steps are copies of the `feature` plan step and so share its contract; the file names
  // tell their documents apart.
  workflow::Step plan = Must(LoadWorkflowTemplate(ctx_, db_.Pool(), 0, "feature")).Steps[0];
  workflow::Step spec = plan;
  spec.Key = "spec";
  spec.Label = "";
  spec.Output->File = "SPEC.md";
  spec.Signoff = "never";
  plan.Signoff = "never";
  CreateTemplate("two-documents", {plan, spec});
  const Workflow flow = Start("two-documents");
  const int64_t first = TaskOf(flow.ID, "plan");
  // Neither task ever gets a document: runs one and two end in a retry, run three in the park. The
  // gate that is carried along afterwards has its retries used up.
  for (int run = 0; run < 3; ++run) {
    Finish(first);
    AfterRun(first);
  }
  ASSERT_EQ(Kind(flow.ID), "gate_parked");

  // An absent gate makes `Advance` carry the one from the status detail, so the new step starts
  // with the verdict on `plan` in its detail.
  EXPECT_OK(Engine().Advance(ctx_, Load(flow.ID), flow.Key + "-PLAN", std::nullopt, "parked"));
  const int64_t second = TaskOf(flow.ID, "spec");
  EXPECT_EQ(Detail(flow.ID)["gate"]["step"].String(), "plan") << "the last gate is carried";
  EXPECT_EQ(Detail(flow.ID)["task_key"].String(), flow.Key + "-SPEC");
  // The first failed gate of `spec` must count as retry 1. If the two retries of `plan` were added
  // to it, the workflow would park here at once.
  Finish(second);
  AfterRun(second);
  EXPECT_EQ(Status(flow.ID), "running");
  EXPECT_EQ(Kind(flow.ID), "gate_retry");
  EXPECT_EQ(Detail(flow.ID)["gate"]["retries"].Int(), 1);
}

TEST_F(EngineTest, FailedRunParksUnlessTheConsumerIsStopping) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  Finish(plan, "failed");
  // A cancelled context stands for a consumer that is shutting down. A run that fails then says
  // nothing about the step, so the hook leaves the workflow running; the same call with a live
  // context parks it.
  CancelScope stopping = ctx_.WithCancel();
  stopping.Cancel();
  EXPECT_OK(Engine().AfterRun(stopping, plan, false));
  EXPECT_EQ(Status(flow.ID), "running");
  AfterRun(plan, false);
  EXPECT_EQ(Status(flow.ID), "parked");
  EXPECT_EQ(Kind(flow.ID), "phase_failed");

  // Only the reason for the park is swapped; the status stays "parked". A passing run moves a gate
  // park on but must not override a decision of the operator.
  db_.Exec(R"(UPDATE workflows SET status_detail = '{"kind": "operator_park"}' WHERE id = $1)", flow.ID);
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  AfterRun(plan);
  EXPECT_EQ(Kind(flow.ID), "operator_park") << "the operator's own park holds";
}

// Every member has ended before the first hook starts, so each of the three hooks may find the
// fan-out complete and try to create `merge`. The guarded update lets one of them through.
TEST_F(EngineTest, FanOutMembersFinishingTogetherCreateTheNextStepOnce) {
  const Workflow flow = Start("multi-review");
  const std::vector<int64_t> members = flow.State.FanOut;
  ASSERT_THAT(members, SizeIs(3));
  // Ids rise in the order of the step's vendors, and the member keys carry the vendor's short name
  // while `agent_vendor` holds the provider: `CLAUDE` goes with `anthropic`.
  EXPECT_EQ(
      db_.Get<std::string>("SELECT string_agg(task_key || ':' || agent_vendor, ',' ORDER BY id) FROM tasks"),
      fmt::format("{0}-REVIEW-CLAUDE:anthropic,{0}-REVIEW-AGY:google,{0}-REVIEW-CODEX:openai", flow.Key));
  std::vector<int64_t> reviews;
  for (int64_t member : members) {
    reviews.push_back(File(member, "REVIEW.md", "### blocking: x", "file"));
    Finish(member);
  }
  {
    // `std::jthread` joins when it is destroyed, so the end of this block waits for all hooks
    // before the checks read the database. `member` is captured by value because the loop variable
    // changes while the threads run.
    std::vector<std::jthread> hooks;
    for (int64_t member : members) hooks.emplace_back([&, member] { AfterRun(member); });
  }
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND workflow_phase = 'merge'", flow.ID), 1);
  const int64_t merge = TaskOf(flow.ID, "merge");
  // The array is sorted before the comparison, since the order in which the dependencies are
  // stored is not part of what the test demands.
  EXPECT_EQ(
      db_.Get<std::string>(
          "SELECT array_to_string(ARRAY(SELECT unnest(depends_on) ORDER BY 1), ',') FROM tasks WHERE id = $1",
          merge),
      fmt::format("{},{},{}", members[0], members[1], members[2]));
  const auto pins = db_.Get<std::string>(
      "SELECT string_agg(p->>'artifact_id', ',' ORDER BY (p->>'artifact_id')::int) FROM tasks, "
      "jsonb_array_elements(input_artifacts) p WHERE id = $1",
      merge);
  EXPECT_EQ(pins, fmt::format("{},{},{}", reviews[0], reviews[1], reviews[2]));
  EXPECT_THAT(Load(flow.ID).State.FanOut, ::testing::IsEmpty());
  EXPECT_EQ(Kind(flow.ID), "step");
}

TEST_F(EngineTest, FirstFanOutMemberToFinishWaitsForTheOthers) {
  const Workflow flow = Start("multi-review");
  const int64_t first = flow.State.FanOut[0];
  File(first, "REVIEW.md", "ok", "file");
  Finish(first);
  AfterRun(first);
  // Still the three members and no `merge`. The early finisher leaves no detail either: waiting
  // for the others is the normal state of a fan-out.
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", flow.ID), 3);
  EXPECT_EQ(Kind(flow.ID), "");
}

// A fan-out whose members ended but whose after-runs were lost, a step task that was made and never queued,
// and a workflow whose step is at work: sweeps move the first two on once, however many run at once.
TEST_F(EngineTest, TheSweepMovesOnTheWorkflowsThatStandStillOnce) {
  const Workflow lost = Start("multi-review");
  for (int64_t member : lost.State.FanOut) {
    File(member, "REVIEW.md", "### blocking: x", "file");
    Finish(member);
  }
  const Workflow unqueued = Start("feature");
  const Workflow busy = Start("feature");
  // A step at work must be left alone however old its timestamps are; this one is aged together
  // with the others below.
  Finish(TaskOf(busy.ID, "plan"), "running");
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(0)) << "an after-run may still be under way";

  // Three minutes exceed `kStalledAfter`, which is two. Workflows and tasks are both aged, because
  // recent activity in either can mean that someone is still moving the workflow.
  db_.Exec("UPDATE workflows SET updated_at = updated_at - INTERVAL '3 minutes'");
  db_.Exec("UPDATE tasks SET updated_at = updated_at - INTERVAL '3 minutes'");
  std::array<int64_t, 2> moved{};
  {
    std::vector<std::jthread> sweeps;
    for (int64_t& count : moved) {
      // A failed sweep becomes -1, which the `Ge(0)` matchers catch; without it an error could
      // pass as a sweep that found nothing. Each thread writes its own array element, so they need
      // no lock.
      sweeps.emplace_back([&] { count = Engine().RecoverStalled(ctx_).value_or(-1); });
    }
  }
  EXPECT_THAT(moved, ::testing::UnorderedElementsAre(::testing::Ge(0), ::testing::Ge(0)));
  // How the two sweeps share the work is left open: 2 and 0 are as good as 1 and 1. Only the sum
  // shows that no workflow was moved twice.
  EXPECT_EQ(moved[0] + moved[1], 2);
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1 AND workflow_phase = 'merge'", lost.ID), 1);
  const int64_t plan = TaskOf(unqueued.ID, "plan");
  EXPECT_EQ(std::ranges::count(Queued(), plan), 2) << "queued at the start and once by a sweep";
  EXPECT_EQ(std::ranges::count(Queued(), TaskOf(busy.ID, "plan")), 1);
  // What a sweep has moved on is not picked up again by the next one.
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(0));
}

// A step task suspended until the operator decides, a paused workflow and one that waits for sign-off all
// wait on a person: however long they stand, the sweep leaves them alone.
TEST_F(EngineTest, TheSweepLeavesWhatWaitsOnAPerson) {
  const Workflow suspended = Start("feature");
  const int64_t gated = TaskOf(suspended.ID, "plan");
  // The task stays pending, as one that was made and never queued would be; the suspension is what
  // must keep the sweep from queueing it.
  db_.Exec(R"(UPDATE tasks SET suspended_reason = 'awaiting approval: deploy — push', suspended_at = NOW()
              WHERE id = $1)",
           gated);
  const Workflow paused = Start("feature");
  // Finished without an after-run, this step would look like lost work to the sweep if the
  // workflow were not paused.
  Finish(TaskOf(paused.ID, "plan"));
  EXPECT_OK(Engine().Pause(ctx_, paused.ID));
  const Workflow signoff = Start("feature");
  File(TaskOf(signoff.ID, "plan"), "PLAN.md", kGoodPlan);
  Finish(TaskOf(signoff.ID, "plan"));
  AfterRun(TaskOf(signoff.ID, "plan"));
  ASSERT_EQ(Status(signoff.ID), "waiting");

  db_.Exec("UPDATE workflows SET updated_at = updated_at - INTERVAL '1 hour'");
  db_.Exec("UPDATE tasks SET updated_at = updated_at - INTERVAL '1 hour'");
  const size_t queued = Queued().size();
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(0));
  EXPECT_EQ(Queued().size(), queued) << "a suspended task runs again only on the operator's decision";
  EXPECT_EQ(Status(suspended.ID), "running");
  EXPECT_EQ(Status(paused.ID), "paused");
  EXPECT_EQ(Status(signoff.ID), "waiting");
}

// A run whose post-task work took long ended its queue job only now, and its after-run begins then: the
// sweep waits for the job's end to lie as far back as the run's.
TEST_F(EngineTest, TheSweepCountsTheIdleTimeFromTheEndOfTheStepsQueueJob) {
  const Workflow flow = Start("feature", {.AutoApprovePlan = true});
  const int64_t plan = TaskOf(flow.ID, "plan");
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  // Ties the task to a queue job whose log row is written now. After the ageing below, the run
  // looks ten minutes old while the end of its job is recent, and that alone must hold the sweep
  // back.
  db_.Exec("UPDATE tasks SET queue_job_id = '4711' WHERE id = $1", plan);
  db_.Exec(R"(INSERT INTO pgqueuer_log (job_id, status, priority, entrypoint)
              VALUES (4711, 'successful', 0, 'quorvantelisk-tasks'))");
  db_.Exec("UPDATE workflows SET updated_at = updated_at - INTERVAL '10 minutes'");
  db_.Exec("UPDATE tasks SET updated_at = updated_at - INTERVAL '10 minutes'");
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(0)) << "its after-run may be under way";

  // The end of the job is now three minutes back and past the limit of two, so the same sweep
  // takes the after-run for lost.
  db_.Exec("UPDATE pgqueuer_log SET created = created - INTERVAL '3 minutes'");
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(1));
  EXPECT_EQ(Kind(flow.ID), "implement");
}

// Running workflows whose newest task, or a member of whose fan-out, was cancelled have nothing the sweep
// can move on; it leaves them, and however many there are, a lost after-run behind them is still found.
TEST_F(EngineTest, WorkflowsWithNothingToMoveOnDoNotHideTheRest) {
  // These are created before `lost`, so a sweep that goes by age or id meets all of them first.
  for (int i = 0; i < 51; ++i) Finish(TaskOf(Start("feature").ID, "plan"), "cancelled");
  // One member is cancelled and another finished without an after-run: a single ended member must
  // not make the sweep count this fan-out as movable.
  const Workflow fan_in = Start("multi-review");
  Finish(fan_in.State.FanOut.at(0), "cancelled");
  File(fan_in.State.FanOut.at(1), "REVIEW.md", "### blocking: x", "file");
  Finish(fan_in.State.FanOut.at(1));
  const Workflow lost = Start("feature", {.AutoApprovePlan = true});
  const int64_t plan = TaskOf(lost.ID, "plan");
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  db_.Exec("UPDATE workflows SET updated_at = updated_at - INTERVAL '3 minutes'");
  db_.Exec("UPDATE tasks SET updated_at = updated_at - INTERVAL '3 minutes'");
  // Exactly one: the cancelled workflows and the broken fan-out do not count as moved.
  EXPECT_THAT(Engine().RecoverStalled(ctx_), IsOkAnd(1));
  EXPECT_EQ(Kind(lost.ID), "implement");
}

TEST_F(EngineTest, ConditionLoopsWithinItsBudgetThenParks) {
  // `check` reads `verdict` from the front matter of the draft: "ok" leads to `ship`, anything
  // else back to `draft`. `ship` is never reached here.
  CreateTemplate("draft-loop", {{.Key = "draft",
                                 .Kind = "light",
                                 .Skill = "workflow-plan",
                                 .Output = workflow::Output{"file", "DRAFT.md"}},
                                {.Key = "check",
                                 .Kind = "condition",
                                 .Rules = {{"step:draft", "verdict", "==", "ok"}},
                                 .Then = "ship",
                                 .Else = "draft",
                                 .MaxIterations = 2},
                                {.Key = "ship", .Kind = "coding"}});
  const Workflow flow = Start("draft-loop", {.Priority = 2});
  const int64_t first = TaskOf(flow.ID, "draft");
  const int64_t first_doc = File(first, "DRAFT.md", "---\nverdict: no\n---\n", "file");
  Finish(first);
  AfterRun(first);
  // `TaskOf` now finds the newer task: unlike a gate retry, a loop makes a new task for the step,
  // with its run number in the key.
  const int64_t second = TaskOf(flow.ID, "draft");
  ASSERT_NE(second, first);
  EXPECT_EQ(db_.Get<std::string>("SELECT task_key FROM tasks WHERE id = $1", second), flow.Key + "-DRAFT-R2");
  EXPECT_EQ(db_.Get<int64_t>("SELECT priority FROM tasks WHERE id = $1", second), 2);
  const std::string description = db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", second);
  EXPECT_THAT(description,
              HasSubstr("This is run 2 of this step: your previous `DRAFT.md` is pinned; revise it.\n"));
  EXPECT_THAT(description, HasSubstr("1. Draft (light) — ← this step (run 2)\n"));
  // The repeated step gets its own earlier document as input, since it is asked to revise it and
  // not to start over.
  EXPECT_EQ(db_.Get<std::string>("SELECT input_artifacts::text FROM tasks WHERE id = $1", second),
            fmt::format(R"([{{"artifact_id": {}}}])", first_doc));
  EXPECT_EQ(Load(flow.ID).State.Loops.at("check"), 1);

  // The budget of 2 covers the runs of the loop, the first one included. The first "no" raised the
  // counter to 1 and allowed run 2; the second "no" would need a third run, so the workflow parks.
  File(second, "DRAFT.md", "---\nverdict: no\n---\n", "file");
  Finish(second);
  AfterRun(second);
  EXPECT_EQ(Status(flow.ID), "parked");
  EXPECT_EQ(Kind(flow.ID), "loop_exhausted");
  EXPECT_EQ(Detail(flow.ID)["condition"].String(), "check");
  EXPECT_EQ(Load(flow.ID).State.Loops.at("check"), 1) << "an exhausted walk writes no state";
}

// The cap is checked between steps against the recorded cost of the workflow's runs, and reaching
// it is enough: 1.99 of 2.0 goes on, 2.0 of 2.0 parks.
TEST_F(EngineTest, CostCapParksBeforeTheNextStep) {
  const Workflow flow = Start("feature", {.AutoApprovePlan = true, .WorkflowMaxCostUSD = 2.0});
  const int64_t plan = TaskOf(flow.ID, "plan");
  db_.Insert("task_runs", {{"task_id", plan}, {"cost_usd", 1.99}});
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  AfterRun(plan);
  EXPECT_EQ(Kind(flow.ID), "implement") << "1.99 of 2.0 spent";

  const Workflow again = Start("feature", {.AutoApprovePlan = true, .WorkflowMaxCostUSD = 2.0});
  const int64_t costly = TaskOf(again.ID, "plan");
  db_.Insert("task_runs", {{"task_id", costly}, {"cost_usd", 2.0}});
  File(costly, "PLAN.md", kGoodPlan);
  Finish(costly);
  AfterRun(costly);
  EXPECT_EQ(Status(again.ID), "parked");
  EXPECT_EQ(Kind(again.ID), "budget");
  EXPECT_EQ(Detail(again.ID)["spent"].Double(), 2.0);
}

TEST_F(EngineTest, ANextStepWhoseSkillWentAwayParks) {
  const Workflow flow = Start("multi-review");
  // `Start` has already accepted the skill, so the engine has to check again when it creates the
  // step. It then parks with the error in the detail, where the operator can see it.
  db_.Exec("UPDATE skills SET enabled = FALSE WHERE name = 'workflow-plan'");
  for (int64_t member : flow.State.FanOut) {
    File(member, "REVIEW.md", "ok", "file");
    Finish(member);
  }
  for (int64_t member : flow.State.FanOut) AfterRun(member);
  EXPECT_EQ(Status(flow.ID), "parked");
  EXPECT_EQ(Kind(flow.ID), "skill_missing");
  EXPECT_THAT(Detail(flow.ID)["error"].String(), HasSubstr(R"(the skill "workflow-plan" of step "merge")"));
  // Only the three reviews exist: the failed step left no half-made task behind.
  EXPECT_EQ(db_.Count("tasks WHERE workflow_id = $1", flow.ID), 3);
}

TEST_F(EngineTest, GuidanceReachesOneStepCut) {
  const Workflow flow = Start("feature");
  const int64_t plan = TaskOf(flow.ID, "plan");
  File(plan, "PLAN.md", kGoodPlan);
  Finish(plan);
  AfterRun(plan);
  // Written straight into the state, the text is longer than the engine would keep, so the cut has
  // to happen when the prompt is built.
  db_.Exec(
      R"(UPDATE workflows SET state = jsonb_set(state, '{last_guidance}', to_jsonb($2::text)) WHERE id = $1)",
      flow.ID, std::string(2500, 'g'));
  EXPECT_OK(Engine().Advance(ctx_, Load(flow.ID), flow.Key + "-PLAN", std::nullopt, "waiting"));
  const std::string description =
      db_.Get<std::string>("SELECT description FROM tasks WHERE id = $1", TaskOf(flow.ID, "implement"));
  // The line break right after the 2000 characters shows where the cut falls; the check below
  // rules out a longer copy elsewhere in the text.
  EXPECT_THAT(description, HasSubstr("\n## Operator guidance\n" + std::string(2000, 'g') + "\n"));
  EXPECT_THAT(description, Not(HasSubstr(std::string(2001, 'g'))));
  // Guidance is meant for one step and is cleared once that step's task has it; otherwise later
  // steps would get it too.
  EXPECT_EQ(Load(flow.ID).State.LastGuidance, "");
}

// The model `opus` belongs to the workflow's vendor, so only the `anthropic` member takes it. `pi`
// has a model of its own in the step and runs in mode `api` despite the workflow's `max`; `openai`
// has neither and stores NULL, which leaves its model open.
TEST_F(EngineTest, FanOutMembersTakeTheirVendorsModelAndMode) {
  CreateTemplate("fan-pi", {{.Key = "review",
                             .Kind = "light",
                             .Skill = "code-review",
                             .Output = workflow::Output{"file", "REVIEW.md"},
                             .Vendors = {"claude", "pi", "codex"},
                             .Models = {{"pi", "local/qwen"}}}});
  const Workflow flow = Start("fan-pi", {.Vendor = "anthropic", .Model = "opus", .ClaudeMode = "max"});
  using Member = std::tuple<std::string, std::optional<std::string>, std::string>;
  EXPECT_THAT(db_.All<Member>("SELECT agent_vendor, claude_model, claude_mode FROM tasks ORDER BY id"),
              ElementsAre(Member{"anthropic", "opus", "max"}, Member{"pi", "local/qwen", "api"},
                          Member{"openai", std::nullopt, "max"}));
  EXPECT_EQ(db_.Count("tasks WHERE description LIKE '%write your own `REVIEW.md` from your own work.%'"), 3);
  EXPECT_THAT(flow.State.FanOut, SizeIs(3));
}

// As a coding task does, a step takes its repository's vendor and that vendor's model unless the workflow or
// the step names its own.
TEST_F(EngineTest, AStepRunsTheRepositorysAgentUnlessTheWorkflowOrTheStepNamesOne) {
  // `Vendors` may use the short name while `Models` is keyed by the provider: `claude` finds its
  // model under `anthropic`.
  CreateTemplate("fan-two", {{.Key = "review",
                              .Kind = "light",
                              .Skill = "code-review",
                              .Output = workflow::Output{"file", "REVIEW.md"},
                              .Vendors = {"codex", "claude"},
                              .Models = {{"anthropic", "opus"}}}});
  using Agent = std::tuple<std::string, std::optional<std::string>>;
  // The repository's agent, the workflow's options and the agents expected of the first step's
  // tasks, in the order of their ids.
  struct Case {
    std::string RepoVendor;
    std::string RepoModel;
    std::string Template;
    WorkflowOptions Options;
    std::vector<Agent> Tasks;
  };
  // A model only goes with its own vendor. Naming `pi` again keeps the repository's `local/qwen`,
  // while switching to `google` drops it. In the last case the step's own vendors win over the
  // workflow's `google`, so `gemini-y` reaches no member and `openai` still takes `gpt-x` from the
  // repository.
  for (const Case& c : std::vector<Case>{
           {"pi", "local/qwen", "feature", {}, {{"pi", "local/qwen"}}},
           {"pi", "local/qwen", "feature", {.Model = "local/llama"}, {{"pi", "local/llama"}}},
           {"pi", "local/qwen", "feature", {.Vendor = "pi"}, {{"pi", "local/qwen"}}},
           {"pi", "local/qwen", "feature", {.Vendor = "google"}, {{"google", std::nullopt}}},
           {"openai", "gpt-x", "fan-two", {}, {{"openai", "gpt-x"}, {"anthropic", "opus"}}},
           {"openai",
            "gpt-x",
            "fan-two",
            {.Vendor = "google", .Model = "gemini-y"},
            {{"openai", "gpt-x"}, {"anthropic", "opus"}}},
       }) {
    // Must precede `Start`, which makes the tasks of the first step with the repository's agent.
    db_.Exec("UPDATE repos SET agent_vendor = $2, claude_model = $3 WHERE id = $1", repo_, c.RepoVendor,
             c.RepoModel);
    const Workflow flow = Start(c.Template, c.Options);
    // Limited to this workflow, because the tasks of the earlier cases are still in the table.
    EXPECT_THAT(
        db_.All<Agent>("SELECT agent_vendor, claude_model FROM tasks WHERE workflow_id = $1 ORDER BY id",
                       flow.ID),
        ElementsAreArray(c.Tasks))
        << c.RepoVendor << " " << c.Template << " " << json::Encode(c.Options);
  }
}

TEST_F(EngineTest, FanOutMemberCountsItsOwnGateRetries) {
  CreateTemplate("fan-gate", {{.Key = "review",
                               .Kind = "light",
                               .Skill = "code-review",
                               .Output = workflow::Output{"file", "REVIEW.md"},
                               .Contract = artifactgate::Contract{.Sections = {"Findings"}},
                               .Vendors = {"anthropic", "google"}}});
  const Workflow flow = Start("fan-gate");
  const int64_t first = flow.State.FanOut[0];
  const int64_t second = flow.State.FanOut[1];
  const std::string first_key = db_.Get<std::string>("SELECT task_key FROM tasks WHERE id = $1", first);
  File(first, "REVIEW.md", "nothing", "file");
  Finish(first);
  AfterRun(first);
  EXPECT_EQ(Kind(flow.ID), "gate_retry");
  // Retries are counted under the task key and not the step, so one member's failures do not use
  // up the retries of another.
  EXPECT_EQ(Load(flow.ID).State.GateRetries, (std::map<std::string, int64_t>{{first_key, 1}}));

  // This member passes, but the first is pending again after its retry, so the fan-out is not
  // complete.
  File(second, "REVIEW.md", "## Findings\nnone", "file");
  Finish(second);
  AfterRun(second);
  EXPECT_EQ(Status(flow.ID), "running") << "the first member is not through";

  File(first, "REVIEW.md", "## Findings\none", "file");
  Finish(first);
  AfterRun(first);
  EXPECT_EQ(Status(flow.ID), "done");
  // The counter goes away once the step is through, so it cannot weigh on a later run.
  EXPECT_THAT(Load(flow.ID).State.GateRetries, ::testing::IsEmpty());
}

}  // namespace
}  // namespace qv::workflows
