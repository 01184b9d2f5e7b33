#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"
#include "runner/coding/testing.h"
#include "runner/core/after_job.h"
#include "runner/core/paths.h"
#include "skills/format/testing.h"
#include "support/temp_dir.h"
#include "vault/redactor.h"

namespace qv::runner::coding {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Answers with what a test has put in, and keeps what it is told.
struct Services : Free {
  Candidates ContextCandidates(const Context&, const Runner&, int64_t, std::span<const int64_t>,
                               std::string_view, int64_t limit) override {
    RecallLimit = limit;
    return {
        .Items = {{.ID = "m", .Group = "knowledge", .Text = "Greetings are lower case.", .Relevant = true}}};
  }
  RealitySignal RunRealityGate(const Context& ctx, const Runner&, const RealityGateArgs& args) override {
    ++GateAsked;
    if (GateLingers) GateStopped = !Sleep(ctx, 10s);
    MapSeen = args.RepoMapText();
    return Reality;
  }
  std::optional<std::string> RunPlanGate(const Context&, const Runner&, const PlanGateArgs&) override {
    return Plan;
  }
  BudgetCheck CheckBudget(const Decimal& cost, int64_t, const std::optional<Decimal>& max,
                          std::optional<int64_t>, std::string_view) override {
    if (!max) return {};
    return {cost >= *max ? BudgetState::kExceeded : BudgetState::kWarn, "spent " + cost.String()};
  }
  std::optional<Preflight> RunPreflight(const Context&, const Runner&, std::string_view, std::string_view,
                                        std::span<const std::string>, bool) override {
    if (Crashes) throw std::runtime_error("out of order");
    return std::exchange(Objection, std::exchange(Then, std::nullopt))
        .value_or(Preflight{.OK = true, .FilesChanged = {"src/greeting.txt"}});
  }
  std::optional<PatchSummary> GeneratePatches(const Context&, const Runner&, std::string_view,
                                              std::string_view, std::string_view base,
                                              std::string_view branch, std::string_view) override {
    Told.push_back(fmt::format("patches {}..{}", base, branch));
    return PatchSummary{.OK = true, .Commits = 1, .Files = 1, .Insertions = 2};
  }
  void Remember(const Context&, const Runner&, int64_t, int64_t, const MemoryNote& note) override {
    Note = note;
  }
  void RememberFailure(const Context&, const Runner&, int64_t, int64_t,
                       const FailureLesson& lesson) override {
    Lesson = lesson;
  }
  void ArchiveTranscript(const Context&, const Runner&, int64_t, int64_t, std::string_view) override {
    if (ArchiveCrashes) throw std::runtime_error("archive out of order");
    Told.emplace_back("archive");
  }
  void CorpusIndex(const Context&, const Runner&, int64_t) override { Told.emplace_back("index"); }
  StringMap<std::string> SecretEnv(const Context&, const Runner&, int64_t, int64_t) override {
    return {{"GRANTED", "granted-value"}};
  }
  void HarvestArtifacts(const Context&, const Runner&, const ArtifactHarvest& harvest) override {
    Harvest = harvest;
  }
  Result<std::vector<std::string>> PrepareArtifactInputs(const Context&, const Runner&, int64_t,
                                                         std::string_view, bool) override {
    return Inputs;
  }
  void AfterRun(const Context&, const Runner&, int64_t, bool success) override {
    Told.push_back(fmt::format("after {}", success));
  }
  std::string InheritedSession(const Context&, const Runner&, int64_t) override { return Session; }
  WorkflowShip ShipPolicy(const Context&, const Runner&, int64_t) override { return Ship; }
  std::string WorktreeOwner(const Context&, const Runner&, int64_t) override { return Owner; }
  std::optional<Time> CoolingUntil(const Context& ctx, const Runner&, std::string_view,
                                   std::string_view model, std::string_view) override {
    return model == CoolingModel ? std::optional(ctx.Now() + 10min) : std::nullopt;
  }
  std::string OperatorRequestBlock(const Context&, db::Pool&, std::string_view) override {
    return std::exchange(Inbox, "");
  }
  void RestoreOperatorBlock(const Context&, db::Pool&, std::string_view, std::string_view block) override {
    Inbox = block;
  }

  RealitySignal Reality;
  std::optional<std::string> Plan;
  std::optional<Preflight> Objection, Then;
  bool Crashes = false, ArchiveCrashes = false;
  // The gate waits until its context ends, or for ten seconds.
  bool GateLingers = false;
  std::atomic<bool> GateStopped = false;
  std::atomic<int> GateAsked = 0;
  Result<std::vector<std::string>> Inputs;
  std::string Session, Owner, CoolingModel, Inbox;
  WorkflowShip Ship;

  std::string MapSeen;

  int64_t RecallLimit = -1;
  MemoryNote Note;
  std::optional<FailureLesson> Lesson;
  ArtifactHarvest Harvest;
  std::vector<std::string> Told;
};

class CodingSeamsUnixTest : public CodingFixture {
 protected:
  CodingSeamsUnixTest() { agent_.Always(Greets()); }

  Services& seam_ = Bind<Services>();
};

TEST_F(CodingSeamsUnixTest, WhatTheSeamsKnowReachesTheAgentAndTheyHearOfTheSuccess) {
  db_.InsertRepo({{"name", "other"}});
  db_.SetSetting("memory_pushed_recall_limit", -3);
  test::WriteSkill(config_.Root(), "skills/manners");
  SetTask({{"mode", "interactive"},
           {"description", "As @other does"},
           {"skill_ids", json::Array{db_.Insert("skills", {{"name", "manners"}, {"path", ""}})}}});
  seam_.Reality = {.Signal = {{"score", 30}}, .Text = "Nothing greets yet."};
  seam_.Plan = "1. Write it down.";
  seam_.Inputs = std::vector<std::string>{"inputs/design.md"};
  seam_.Inbox = "Be brief.";
  ASSERT_TRUE(Run()) << Log();
  RunAfterJob(ctx_, runner_, task_);

  const test::AgentCall call = agent_.Calls().at(0);
  for (const char* part :
       {"Greetings are lower case.", "Nothing greets yet.", "1. Write it down.", "Be brief.",
        "this task builds on:\n- inputs/design.md", "other (repo_id=", "manners"}) {
    EXPECT_THAT(call.Text(), HasSubstr(part));
  }
  // The gate waits for the map, which is built beside it.
  EXPECT_EQ(seam_.MapSeen, "REPO MAP (top files by symbol density):\n  README.md");
  EXPECT_EQ(call.Env.at("GRANTED"), "granted-value");
  EXPECT_EQ(call.ArgAfter("--add-dir"), ResultFolder("AB-1"));
  EXPECT_EQ(seam_.RecallLimit, 0);
  EXPECT_EQ(db_.Get("SELECT reality_score FROM tasks"), 30);
  const json::Value own = EventsOf("task_scope_resolved").at(0)["repos"].Items().at(0);
  EXPECT_THAT(EventsOf("task_scope_resolved").at(0)["repos"].Items(), SizeIs(2));
  EXPECT_EQ(own["checkout_status"].String() + " " + own["branch"].String() + " " + own["commit"].String(),
            "ok agent/ab-1 " + host_.Origin().Rev("main"));
  EXPECT_THAT(host_.Origin().Tree(kBranch), ElementsAre("README.md", "src/greeting.txt"));
  EXPECT_EQ(db_.Count("skill_invocations"), 1);

  EXPECT_THAT(seam_.Told, ElementsAre("patches main..agent/ab-1", "archive", "index", "after true"));
  EXPECT_EQ(seam_.Note.Content,
            "Task AB-1: Greet\nDescription: As @other does\nOutcome: completed in 1 attempt(s), "
            "3 turns, PR: " +
                host_.PullRequests().at(0).URL + "\nResult: Greeted.");
  EXPECT_EQ(seam_.Note.Topic, "src");
  EXPECT_EQ(seam_.Note.Metadata["reality_score"], 30);
  EXPECT_EQ(seam_.Harvest.Deliverables, ResultFolder("AB-1"));
  EXPECT_EQ(seam_.Harvest.Files.at(0).Data, "1. Write it down.");
  EXPECT_THAT(Log(), HasSubstr("[patches] generated 1 files (1 commits, +2/-0)"));
}

TEST_F(CodingSeamsUnixTest, AGateThatRefusesStartsNoAgent) {
  SetTask({{"mode", "interactive"}});
  db_.SetSetting("reality_abstain_threshold", 40);
  seam_.Reality.Signal = {{"score", "10"}};
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "running") << "a rejected plan leaves the task to the plan gate";

  seam_.Reality.Signal = {{"score", 39.9}, {"warnings", json::Array{"a", "b", "c", "d", "e", "f"}}};
  EXPECT_FALSE(Run());
  EXPECT_EQ(db_.Get<std::string>("SELECT status || ' ' || abstain_reason FROM tasks"),
            "failed reality score 39/100 below abstain threshold 40: a; b; c");
  EXPECT_THAT(EventsOf("reality_abstain").at(0)["warnings"].Items(), SizeIs(5));
  EXPECT_THAT(notices_->Texts().at(0), StartsWith("🛑 *AB-1* abstained\n"));

  seam_.Inputs = Error("design.md is gone");
  EXPECT_FALSE(Run());
  EXPECT_EQ(EventsOf("artifact_input_unresolved").at(0)["error"], "design.md is gone");
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_FALSE(seam_.Lesson);
}

TEST_F(CodingSeamsUnixTest, ARunThatEndsBeforeTheGateIsReadStopsIt) {
  seam_.GateLingers = true;
  seam_.Inputs = Error("design.md is gone");
  EXPECT_FALSE(Run());
  EXPECT_THAT(EventsOf("artifact_input_unresolved"), SizeIs(1));
  EXPECT_TRUE(seam_.GateStopped) << "the gate begun beside the new worktree is ended with the run";
}

// A continuation goes on from its session: neither the map nor the gate is begun for it, early or late.
TEST_F(CodingSeamsUnixTest, AContinuationBeginsNoEvidence) {
  db_.Insert("task_runs", {{"task_id", task_}, {"session_id", "earlier"}, {"status", "success"}});
  SetTask({{"is_continuation", true}, {"mode", "interactive"}});
  ASSERT_TRUE(Run());
  EXPECT_EQ(seam_.GateAsked, 0);
  EXPECT_THAT(EventsOf("repo_map_built"), IsEmpty());
}

TEST_F(CodingSeamsUnixTest, TheBudgetWarnsOnceAndThenEndsTheRun) {
  config_.Set("ANTHROPIC_API_KEY", "sk-ant-test-key");
  SetTask({{"max_cost_usd", 0.5}});
  SetRepo({{"max_retries", 3}, {"test_cmd", "false"}});
  // The resumed session reports its total so far, as Claude Code does.
  const auto costing = [](double total) {
    return Script().Write("src/greeting.txt", "hello").ClaudeAnswers({.SessionID = "s-1", .CostUSD = total});
  };
  agent_.Once(costing(0.25)).Once(costing(0.5)).Once(costing(0.75));
  EXPECT_FALSE(Run("api"));
  EXPECT_THAT(Runs(), SizeIs(2));
  EXPECT_EQ(db_.Get<double>("SELECT SUM(cost_usd)::float8 FROM task_runs"), 0.5);
  EXPECT_THAT(notices_->Of<notify::BudgetWarning>(), SizeIs(1));
  EXPECT_EQ(notices_->Of<notify::BudgetExceeded>().at(0).Reason, "spent 0.50");
  EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
  EXPECT_EQ(EventsOf("budget_exceeded").at(0)["max_cost_usd"], 0.5);
  EXPECT_EQ(Status(), "failed");
  EXPECT_EQ(seam_.Lesson.value().Attempts, 2);
}

TEST_F(CodingSeamsUnixTest, ScopeCreepIsSentBackAndAHardViolationStopsTheRun) {
  const std::vector<PreflightViolation> violations(10, {.Kind = "k", .Path = "p", .Detail = "why"});
  seam_.Objection = Preflight{.HasHardFailure = true, .Violations = violations};
  EXPECT_FALSE(Run());
  EXPECT_THAT(notices_->Of<notify::PreflightBlocked>().at(0).Violations, SizeIs(10));
  EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
  EXPECT_THAT(host_.PullRequests(), IsEmpty());

  seam_.Objection = Preflight{.Hint = "Stay inside src.", .Violations = {violations[0]}};
  EXPECT_TRUE(Run());
  EXPECT_THAT(agent_.Calls().back().Text(), HasSubstr("Stay inside src."));
  EXPECT_THAT(Runs(), ElementsAre("1 failed pr_preflight hard failure: " + Repeat("k:p, ", 7) + "k:p",
                                  "1 failed pr_preflight scope creep: k:p", "2 success"));
}

// The fetch of the default branch that runs beside the preflight delivers nothing that it refuses.
TEST_F(CodingSeamsUnixTest, AHardViolationStopsACommitBeforeItReachesTheDefaultBranch) {
  SetTask({{"git_flow", "commit"}});
  const std::string before = host_.Origin().Rev("main");
  seam_.Objection = Preflight{.HasHardFailure = true, .Violations = {{.Kind = "k", .Path = "p"}}};
  EXPECT_FALSE(Run());
  EXPECT_EQ(host_.Origin().Rev("main"), before);

  seam_.Objection = std::nullopt;
  EXPECT_TRUE(Run());
  EXPECT_EQ(host_.Origin().Show("main", "src/greeting.txt"), "hello");
}

// The fetch runs on a thread of its own, the only one on which the lock of the repository crashes. A crash
// there is the run's crash, also when a check objects before the delivery would have taken the fetch.
TEST_F(CodingSeamsUnixTest, ACrashInTheFetchBesideTheChecksIsNotLostWhenACheckObjects) {
  SetTask({{"git_flow", "commit"}});
  git_.GitLock = [run = std::this_thread::get_id()](const Context&, std::string_view) -> Result<Hold> {
    if (std::this_thread::get_id() != run) throw std::runtime_error("lock out of order");
    return Hold();
  };
  seam_.Objection = Preflight{.HasHardFailure = true, .Violations = {{.Kind = "k", .Path = "p"}}};
  EXPECT_FALSE(Run());
  EXPECT_THAT(Runs(), ElementsAre("1 failed pr_preflight hard failure: k:p"));
  EXPECT_THAT(log_.Text(),
              HasSubstr("msg=\"Unhandled error in task\" task=AB-1 recover=\"lock out of order\""));
  EXPECT_EQ(EventsOf("error").at(0)["error"], "lock out of order");
}

// A refused secret, one that the agent committed and one that it wrote for the worker to commit, is kept in
// no object of the checkout or of the mirror that the worktree shares, also when an earlier attempt of the
// run committed it; the refused files go to the task's result folder, masked, and the checkout is left as the
// run found it, so that the next task of the repository runs.
TEST_F(CodingSeamsUnixTest, ACommitRefusedForASecretLeavesNoObjectAndNoFileBehind) {
  constexpr std::string_view kVisible = "refused-visible-9c1f7e";
  constexpr std::string_view kHidden = "refused-hidden-4b2d8a";
  vault::RegisterNamed("VISIBLE", kVisible);
  vault::RegisterNamed("HIDDEN", kHidden);
  const auto every_object = [](const test::GitRepo& repo) {
    return repo.Git({"cat-file", "--batch-all-objects", "--batch"});
  };
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    const std::optional<test::GitRepo> checkout =
        local ? std::optional(UseLocalRepo()) : std::optional<test::GitRepo>();
    const std::string start = local ? checkout->Rev() : host_.Origin().Rev("main");
    agent_
        .Once(Greets(kVisible)
                  .Run({"git", "add", "-A"})
                  .Run({"git", "-c", "user.name=A", "-c", "user.email=a@example.test", "commit", "-q", "-m",
                        "greet"}))
        .Once(Script()
                  .Write("hidden.txt", std::string(kHidden) + "\nAKIAABCDEFGHIJKLMNOP\n")
                  .Run({"ln", "-s", std::string(kHidden), "hidden-link"})
                  .ClaudeSucceeds("More."));
    const PreflightViolation creeps{.Kind = "scope_creep",
                                    .Path = "src/greeting.txt",
                                    .Detail = "not planned",
                                    .Severity = "recoverable"};
    seam_.Objection = Preflight{.Hint = "Stay inside src.", .Violations = {creeps}};
    seam_.Then = Preflight{.HasHardFailure = true,
                           .Violations = {{.Kind = "secret_leak",
                                           .Path = "hidden.txt",
                                           .Detail = "in the commit history: vault_secret: [MASKED]",
                                           .Severity = "hard"}}};
    EXPECT_FALSE(Run());
    EXPECT_THAT(Log(), HasSubstr(fmt::format("[pr_preflight] removed 2 refused commit(s) from {}, and the "
                                             "objects that held them — the branch is back at {}\n",
                                             kBranch, start.substr(0, 12))));

    const test::GitRepo folder = local ? *checkout : Worktree();
    for (const test::GitRepo& repo : {folder, test::GitRepo(git_.CommonDir(ctx_, folder.Path()))}) {
      EXPECT_THAT(every_object(repo), AllOf(Not(HasSubstr(kVisible)), Not(HasSubstr(kHidden))))
          << repo.Path();
    }
    EXPECT_THAT(host_.Origin().Git({"log", "--all", "-p"}), Not(HasSubstr(kVisible)));
    EXPECT_TRUE(folder.IsClean());
    EXPECT_EQ(folder.Rev(), start);
    EXPECT_FALSE(os::Exists(folder.Path("hidden.txt")));
    EXPECT_FALSE(os::Lstat(folder.Path("hidden-link")));

    const std::vector<os::DirEntry> refused = test::Must(os::ReadDir(ResultFolder("AB-1")));
    ASSERT_THAT(refused, SizeIs(1));
    const std::string kept = path::Join(ResultFolder("AB-1"), refused[0].Name);
    EXPECT_THAT(Log(), HasSubstr("the refused changes are in " + kept +
                                 ", with the vault's values and whatever looks like a "
                                 "credential masked:\n"
                                 "  hidden-link\n  hidden.txt\n  src/greeting.txt\n"));
    EXPECT_EQ(test::Must(os::ReadFile(path::Join(kept, "hidden.txt"))),
              "[HIDDEN:secret]\n[REDACTED:aws_access_key]\n");
    EXPECT_EQ(test::Must(os::ReadFile(path::Join(kept, "src/greeting.txt"))), "[VISIBLE:secret]");
    EXPECT_EQ(test::Must(os::ReadLink(path::Join(kept, "hidden-link"))), "[HIDDEN:secret]");
    EXPECT_EQ(test::Must(os::Permissions(kept)), os::kPrivateDir);
    EXPECT_OK(os::RemoveAll(ResultFolder("AB-1")));

    if (local) {
      EXPECT_EQ(checkout->CurrentBranch(), "main");
      agent_.Always(Greets());
      EXPECT_TRUE(Run()) << Log();
    }
  }
}

// Where the run made its result folder a link to a folder of the operator's, the refused changes go through
// no link: they stay in the checkout, the operator's folder gets nothing, and the log says so.
TEST_F(CodingSeamsUnixTest, RefusedChangesGoThroughNoLinkThatTheRunMadeOfItsResultFolder) {
  constexpr std::string_view kHidden = "refused-linked-5d0c2e";
  vault::RegisterNamed("HIDDEN", kHidden);
  const test::TempDir operators;
  const test::GitRepo checkout = UseLocalRepo();
  const std::string result = ResultFolder("AB-1");
  agent_.Once(Script()
                  .Write("hidden.txt", std::string(kHidden) + "\n")
                  .Run({"rm", "-rf", result})
                  .Run({"ln", "-s", operators.Path(), result})
                  .ClaudeSucceeds("Done."));
  seam_.Objection = Preflight{.HasHardFailure = true,
                              .Violations = {{.Kind = "secret_leak",
                                              .Path = "hidden.txt",
                                              .Detail = "vault_secret: [MASKED]",
                                              .Severity = "hard"}}};
  EXPECT_FALSE(Run());
  EXPECT_THAT(test::Must(os::ReadDir(operators.Path())), IsEmpty());
  EXPECT_EQ(checkout.Read("hidden.txt"), std::string(kHidden) + "\n");
  EXPECT_THAT(Log(),
              HasSubstr(fmt::format("[pr_preflight] the refused changes stay uncommitted in {}: keep in "
                                    "{}: a link or a file stands there, not a folder",
                                    checkout.Path(), result)));
  EXPECT_OK(os::Remove(result));
}

// The agent keeps its refused commit with a branch, a tag, a ref of its own and a notes ref at it. Each goes
// with the commit and is named in the log, so that neither the operator's checkout nor the mirror keeps the
// secret; the operator's own refs stay.
TEST_F(CodingSeamsUnixTest, TheRefsThatTheAgentMakesAtARefusedCommitGoWithIt) {
  constexpr std::string_view kVisible = "refused-by-ref-6e3a1d";
  vault::RegisterNamed("VISIBLE", kVisible);
  const test::TempDir noted;
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    const std::optional<test::GitRepo> checkout =
        local ? std::optional(UseLocalRepo()) : std::optional<test::GitRepo>();
    if (checkout) {
      checkout->Git({"tag", "-a", "-m", "the operator's", "ops-tag"});
      checkout->Git({"update-ref", "refs/keep/ops", "HEAD"});
    }
    const std::string refused_at = noted.Path(local ? "local" : "hosted");
    agent_.Once(Script()
                    .Write("src/greeting.txt", kVisible)
                    .Run({"git", "add", "-A"})
                    .Run({"git", "-c", "user.name=A", "-c", "user.email=a@example.test", "commit", "-q", "-m",
                          "greet"})
                    .Run({"sh", "-c", "git rev-parse HEAD > \"$0\"", refused_at})
                    .Run({"git", "branch", "keep-it"})
                    .Run({"git", "tag", "v1"})
                    .Run({"git", "update-ref", "refs/keep/x", "HEAD"})
                    .Run({"git", "update-ref", "refs/notes/commits", "HEAD"})
                    .ClaudeSucceeds("Greeted."));
    seam_.Objection = Preflight{.HasHardFailure = true,
                                .Violations = {{.Kind = "secret_leak",
                                                .Path = "src/greeting.txt",
                                                .Detail = "vault_secret: [MASKED]",
                                                .Severity = "hard"}}};
    EXPECT_FALSE(Run());
    EXPECT_THAT(Log(),
                HasSubstr("[pr_preflight] removed the ref(s) that the run made at the refused commits:\n"
                          "  refs/heads/keep-it\n  refs/keep/x\n  refs/notes/commits\n  refs/tags/v1\n"));
    EXPECT_THAT(Log(), Not(HasSubstr("upkeep")));

    const std::string refused(Trim(test::Must(os::ReadFile(refused_at))));
    const test::GitRepo folder = local ? *checkout : Worktree();
    const test::GitRepo store(git_.CommonDir(ctx_, folder.Path()));
    for (const test::GitRepo& repo : {folder, store}) {
      EXPECT_THAT(repo.Git({"cat-file", "--batch-all-objects", "--batch"}), Not(HasSubstr(kVisible)))
          << repo.Path();
      EXPECT_NE(repo.TryGit({"cat-file", "-e", refused}).ExitCode, 0) << repo.Path();
      EXPECT_THAT(repo.Git({"for-each-ref", "--format=%(refname)"}),
                  AllOf(Not(HasSubstr("keep-it")), Not(HasSubstr("refs/keep/x")), Not(HasSubstr("notes")),
                        Not(HasSubstr("v1"))))
          << repo.Path();
    }
    if (checkout) {
      EXPECT_THAT(checkout->Git({"for-each-ref", "--format=%(refname)", "refs/keep", "refs/tags"}),
                  AllOf(HasSubstr("refs/keep/ops"), HasSubstr("refs/tags/ops-tag")));
    }
    EXPECT_OK(os::RemoveAll(ResultFolder("AB-1")));
  }
}

TEST_F(CodingSeamsUnixTest, AWorkflowStepWorksOnItsOwnersBranchAndSessionAndShipsNothing) {
  seam_.Owner = "AB-0";
  seam_.Session = "shared";
  seam_.Ship.Hold = true;
  ASSERT_TRUE(Run());
  EXPECT_EQ(agent_.Calls().at(0).ArgAfter("--resume"), "shared");
  EXPECT_EQ(EventsOf("context_selection").at(0)["manifest"]["mode"], "fresh");
  EXPECT_EQ(test::GitRepo(git_.MirrorPath("app")).Show("agent/ab-0", "src/greeting.txt"), "hello");
  EXPECT_THAT(host_.Origin().Branches(), ElementsAre("main"));
  EXPECT_THAT(EventsOf("patches_generated"), IsEmpty());
}

TEST_F(CodingSeamsUnixTest, ABranchThatConflictsIsSentBackToMerge) {
  SetRepo({{"test_cmd", "false"}, {"max_retries", 1}});
  EXPECT_FALSE(Run());
  host_.Origin().PushCommit("main", {{"src/greeting.txt", "hi"}});
  SetRepo({{"test_cmd", ""}, {"max_retries", 2}});
  SetTask({{"is_continuation", true}});
  seam_.Ship.MergeCheck = true;
  agent_.Once(Greets()).Once(Script().Run({"git", "merge", "-Xours", "--no-edit", "main"}).ClaudeSucceeds());
  ASSERT_TRUE(Run()) << Log();
  EXPECT_EQ(Runs().at(1), "1 failed branch conflicts with main: src/greeting.txt");
  EXPECT_THAT(agent_.Calls().back().Text(),
              HasSubstr("Merging `main` into `agent/ab-1` conflicts in: src/greeting.txt."));
}

TEST_F(CodingSeamsUnixTest, AModelThatCoolsForOthersIsNotStarted) {
  seam_.CoolingModel = "first";
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "queued");
  SetTask({{"backup_model", "second"}});
  ASSERT_TRUE(Run());
  EXPECT_THAT(agent_.Calls(), SizeIs(1));
  EXPECT_THAT(seam_.Note.Content, HasSubstr("completed by backup model second"));
}

TEST_F(CodingSeamsUnixTest, AMessageThatNoPromptCarriedGoesBackToTheInbox) {
  db_.Exec("ALTER TABLE task_events ADD CHECK (event_type <> 'context_selection')");
  seam_.Inbox = "Be brief.";
  EXPECT_FALSE(Run());
  EXPECT_EQ(seam_.Inbox, "Be brief.");
}

TEST_F(CodingSeamsUnixTest, ACrashFailsTheTaskClosesItsRunAndStillFinishes) {
  seam_.Crashes = true;
  EXPECT_FALSE(Run());
  RunAfterJob(ctx_, runner_, task_);
  EXPECT_EQ(Status(), "failed");
  EXPECT_THAT(Runs(), ElementsAre("1 failed out of order"));
  EXPECT_THAT(seam_.Told, ElementsAre("after false"));
  EXPECT_THAT(Log(), HasSubstr("(success=false)"));
}

// A squash onto the default branch gives its worktree back beside what follows the task's status. A crash
// there still fails the task, but leaves nothing to save in a worktree that is gone and nothing to keep.
TEST_F(CodingSeamsUnixTest, ACrashAfterASquashGaveItsWorktreeBackSavesAndKeepsNothing) {
  SetTask({{"git_flow", "commit"}});
  seam_.ArchiveCrashes = true;
  EXPECT_FALSE(Run());
  RunAfterJob(ctx_, runner_, task_);
  EXPECT_EQ(Status(), "failed");
  EXPECT_EQ(host_.Origin().Show("main", "src/greeting.txt"), "hello");
  EXPECT_FALSE(HasWorktree());
  EXPECT_THAT(log_.Text(), HasSubstr("recover=\"archive out of order\""));
  EXPECT_THAT(log_.Text(), AllOf(Not(HasSubstr("commit failed")), Not(HasSubstr("Keeping worktree"))));
  EXPECT_THAT(seam_.Told, ElementsAre("patches main..agent/ab-1", "after false"));
  EXPECT_THAT(Log(), HasSubstr("(success=false)"));
}

}  // namespace
}  // namespace qv::runner::coding
