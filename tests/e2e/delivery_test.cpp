/*
 * Runs whole tasks and compares where their work ends up with what the flow or the failure calls
 * for. Each test scripts the agent, lets the worker run until it is idle, and then looks at the
 * Git repositories, the messages of the bot, the run records and the queue's log. The delivery
 * cases come from a table that names the expected place of the commit on the worker's or
 * operator's side and on the host. The setback tests check what is retried, what is reported and
 * which work is kept.
 */
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "os/fs.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

enum class Repo { kHosted, kLocal };
enum class Ref { kNone, kTaskBranch, kMain };

struct Flow {
  Repo Kind;
  std::string_view Name;
  // Where the commit is in the worker's mirror or the operator's clone, and where on the host.
  Ref Kept;
  Ref Pushed;
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Flow. Its
// output also names the test cases, as in `local_branch`, and must therefore be unique and made of
// letters, digits and underscores.
void PrintTo(const Flow& flow, std::ostream* out) {
  *out << (flow.Kind == Repo::kLocal ? "local_" : "hosted_") << flow.Name;
}

class FlowUnixTest : public TaskFixture, public ::testing::WithParamInterface<Flow> {
 protected:
  // `repo` has the work in one new commit on `ref`, and nothing else that is new.
  void ExpectWork(const GitRepo& repo, Ref ref, const FiledTask& task) const {
    // The repository starts with one commit on main, so 2 means that the work landed there and 1
    // that main was left alone.
    EXPECT_THAT(repo.Subjects("main"), SizeIs(ref == Ref::kMain ? 2 : 1));
    EXPECT_EQ(repo.HasRef(BranchOf(task)), ref == Ref::kTaskBranch);
    if (ref == Ref::kNone) return;
    const std::string branch = ref == Ref::kMain ? "main" : BranchOf(task);
    // The range leaves out what was there at the start, so exactly one new commit has to remain.
    // `start_` is read from the host, but the range is resolved in `repo`, which must therefore
    // have that commit too.
    EXPECT_THAT(repo.Subjects(fmt::format("{}..{}", start_, branch)), ElementsAre(EndsWith("Greet")));
    EXPECT_EQ(repo.Show(branch, "greeting.txt"), "hello");
  }

  // Initialised after the TaskFixture base and before the test body, so it is main as it was
  // before the task ran.
  const std::string start_ = host_.Origin().Rev("main");
};

TEST_P(FlowUnixTest, DeliversAndRecordsTheWorkAndLeavesNothingBehind) {
  const Flow& flow = GetParam();
  const bool local = flow.Kind == Repo::kLocal;
  const json::Object checks{{"test_cmd", "grep -q hello greeting.txt"}};
  agent_.Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", local ? AddLocalRepo(checks) : AddHostedRepo(checks)},
                                  {"title", "Greet"},
                                  {"git_flow", flow.Name}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  ExpectWork(host_.Origin(), flow.Pushed, task);
  // A local repository is checked in the operator's own clone, which must still be on main
  // afterwards. For a hosted one the mirror is looked at only when the table expects the task
  // branch in it.
  if (local) {
    ExpectWork(checkout_, flow.Kept, task);
    EXPECT_EQ(checkout_.CurrentBranch(), "main");
  } else if (flow.Kept == Ref::kTaskBranch) {
    ExpectWork(GitRepo(worker_.Root().Path("worktrees/.bare/app")), flow.Kept, task);
  }
  // Uncommitted work is all there is of an untracked task, so its folder has to stay.
  const bool untracked = flow.Name == "untracked";
  // The folder may be gone by now, so only its path is used until the check below has shown that
  // it exists.
  const GitRepo folder = WorkDirOf(task);
  ASSERT_EQ(os::Exists(folder.Path()), local || untracked);
  if (local || untracked) {
    EXPECT_EQ(folder.Git({"status", "--porcelain"}), untracked ? "?? greeting.txt" : "");
  }

  std::string run = "success";
  std::string delivery = flow.Name == "commit"  ? "💾 Commit: directly to the branch"
                         : flow.Name == "patch" ? "📦 Patch: generated"
                                                : "";
  ASSERT_THAT(host_.PullRequests(), SizeIs(flow.Name == "branch" ? 1 : 0));
  // Runs once for the branch flow and not at all for the others, whose list was just found empty.
  // The URL is known only now, so the expected run record and message are completed here.
  for (const GitHost::PullRequest& pull : host_.PullRequests()) {
    EXPECT_EQ(fmt::format("{} into {}", pull.Head, pull.Base), BranchOf(task) + " into main");
    EXPECT_EQ(pull.Title, fmt::format("[{}] Greet", task.Key));
    // Only `test_cmd` is configured, hence a skipped build beside passed tests.
    EXPECT_THAT(pull.Body, AllOf(HasSubstr("Greeted."), HasSubstr("- Build: Skipped\n- Tests: PASSED\n")));
    run += " " + pull.URL;
    delivery = "🔗 PR: " + pull.URL;
  }
  EXPECT_THAT(Runs(task), ElementsAre(run));
  EXPECT_THAT(bot_.Texts(), ElementsAre(AllOf(HasSubstr(fmt::format("✅ Task: *{}* completed", task.Key)),
                                              HasSubstr(delivery))));
  std::vector<std::string> events{
      "status_change",     "repo_map_built",      "reality_signal",   "progress",
      "context_selection", "token_usage",         "cost_update",      "quality_check",
      "pr_preflight_pass", "transcript_archived", "token_usage_total"};
  // Every flow that commits exports its patches too.
  if (!untracked) events.insert(events.begin() + 9, "patches_generated");
  EXPECT_EQ(EventTypes(task), events);
  EXPECT_EQ(db_.Count("run_metrics WHERE is_final AND files_changed = 1"), 1);
  EXPECT_EQ(db_.Count("daily_stats WHERE completed = 1 AND failed = 0 AND total_turns = 3"), 1);
  EXPECT_EQ(db_.Count("pgqueuer_log WHERE status = 'successful'"), 1);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  // Nothing went wrong with the locks, which a task of a hosted repository in its own worktree never claims.
  EXPECT_THAT(worker_.Log(), Not(HasSubstr("repository lock")));
}

// A hosted commit lands on the host's main and keeps no task branch, while a local one lands on
// main in the operator's clone and leaves the host untouched. A patch keeps the task branch on the
// near side only, and a branch has it on both.
INSTANTIATE_TEST_SUITE_P(Each, FlowUnixTest,
                         ::testing::Values(Flow{Repo::kHosted, "branch", Ref::kTaskBranch, Ref::kTaskBranch},
                                           Flow{Repo::kHosted, "commit", Ref::kNone, Ref::kMain},
                                           Flow{Repo::kHosted, "patch", Ref::kTaskBranch, Ref::kNone},
                                           Flow{Repo::kHosted, "untracked", Ref::kNone, Ref::kNone},
                                           Flow{Repo::kLocal, "branch", Ref::kTaskBranch, Ref::kTaskBranch},
                                           Flow{Repo::kLocal, "commit", Ref::kMain, Ref::kNone},
                                           Flow{Repo::kLocal, "patch", Ref::kTaskBranch, Ref::kNone},
                                           Flow{Repo::kLocal, "untracked", Ref::kNone, Ref::kNone}),
                         ::testing::PrintToStringParamName());

class QuickSquashUnixTest : public TaskFixture {};

// With no checks to run, the squash reads what it lands with beside the preflight and the patches while it
// pushes, and the worktree goes beside what follows the task's status: all in the order of a slower run.
TEST_F(QuickSquashUnixTest, DeliversOnceWithItsPatchesAndLeavesNoWorktree) {
  // Read before the run, because this flow moves main.
  const std::string start = host_.Origin().Rev("main");
  agent_.Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"git_flow", "commit"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  // The parent of the new main is the old main, so the squash added exactly one commit, and did so
  // on top of it.
  EXPECT_EQ(host_.Origin().Rev("main^"), start);
  EXPECT_EQ(host_.Origin().Show("main", "greeting.txt"), "hello");
  EXPECT_THAT(TaskLog(task), HasSubstr("[patches] generated 1 files (1 commits, +1/-0)"));
  EXPECT_FALSE(os::Exists(WorkDirOf(task).Path()));
  EXPECT_EQ(EventTypes(task),
            (std::vector<std::string>{"status_change", "repo_map_built", "reality_signal", "progress",
                                      "context_selection", "token_usage", "cost_update", "quality_check",
                                      "pr_preflight_pass", "patches_generated", "transcript_archived",
                                      "token_usage_total"}));
  EXPECT_EQ(db_.Count("repo_locks"), 0);
}

class SetbackUnixTest : public TaskFixture {
 protected:
  // Expects a single message from the bot, so a task that reported each attempt on its own would
  // not pass. The queue must not log the job as successful either, and the repository lock must be
  // free again.
  void ExpectFailed(const FiledTask& task, const std::string& reason) const {
    EXPECT_EQ(worker_.StatusOf(task), "failed");
    EXPECT_THAT(bot_.Texts(),
                ElementsAre(AllOf(HasSubstr(fmt::format("❌ *{}* FAILED", task.Key)), HasSubstr(reason))));
    EXPECT_EQ(db_.Count("daily_stats WHERE completed = 0 AND failed = 1"), 1);
    EXPECT_EQ(db_.Count("pgqueuer_log WHERE status = 'successful'"), 0);
    EXPECT_EQ(db_.Count("repo_locks"), 0);
  }
};

TEST_F(SetbackUnixTest, AFailedCheckIsRetriedWithFeedbackInTheResumedSession) {
  // On a mismatch the command prints the file, which is how the wrong text gets into the feedback
  // for the next attempt. The explicit exit is needed because `cat` succeeds and would turn the
  // check into a pass.
  const int64_t repo =
      AddHostedRepo({{"test_cmd", "grep -q hello greeting.txt || { cat greeting.txt; exit 1; }"}});
  agent_.Once(kAttempt, Greets("a misspelt greeting")).Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", repo}});

  EXPECT_THAT(Runs(task), ElementsAre(StartsWith("failed Verification failed: [test] failed:"),
                                      "success " + host_.PullRequests().at(0).URL));
  const std::vector<AgentCall> calls = agent_.Calls(kAttempt);
  // Checked with ASSERT because the comparison below reads the argument that follows `--resume`.
  // It must equal the session id of the first call, which shows that the conversation was
  // continued and not begun anew.
  ASSERT_TRUE(calls.at(1).HasArg("--resume"));
  EXPECT_EQ(calls[1].ArgAfter("--resume"), calls[0].ArgAfter("--session-id"));
  EXPECT_THAT(calls[1].Text(), HasSubstr("a misspelt greeting"));
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello");
  EXPECT_THAT(db_.All<bool>("SELECT is_final FROM run_metrics ORDER BY run_id"), ElementsAre(false, true));
}

TEST_F(SetbackUnixTest, AHardFailureIsNotRetriedAndKeepsTheWork) {
  // Always and not Once, so a wrong second attempt would find a script too and would show up in
  // the attempt count. The bar in the expected text ends the number, so 10 or more attempts do not
  // match.
  agent_.Always(kAttempt, Script().Write("half.txt", "half").ClaudeFails("CONFLICT (content): in a.txt"));
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"git_flow", "commit"}});

  ExpectFailed(task, "Attempts: 1 |");
  // The unfinished file is saved as a commit in the task's worktree, while the host still has its
  // single first commit across all refs.
  EXPECT_THAT(WorkDirOf(task).Subjects().at(0), EndsWith("WIP: Greet"));
  EXPECT_EQ(WorkDirOf(task).Show("HEAD", "half.txt"), "half");
  EXPECT_THAT(host_.Origin().Subjects("--all"), SizeIs(1));
}

struct LocalSetback {
  std::string_view Name;
  bool AgentWrites;
  bool BranchBefore;  // The operator had made the task's branch already.
};

void PrintTo(const LocalSetback& setback, std::ostream* out) { *out << setback.Name; }

class LocalSetbackUnixTest : public TaskFixture, public ::testing::WithParamInterface<LocalSetback> {};

// A run that ends before anything was committed leaves no branch of its own in the operator's checkout, and
// one that saved work, or found the branch there, leaves it.
TEST_P(LocalSetbackUnixTest, LeavesTheTaskBranchOnlyWhereThereIsWorkOrItWasThere) {
  const LocalSetback& setback = GetParam();
  const std::string start = checkout_.Rev("main");
  Script fails;
  if (setback.AgentWrites) fails.Write("half.txt", "half");
  agent_.Always(kAttempt, fails.ClaudeFails("CONFLICT (content): in a.txt"));
  // Filed and queued in two steps, because the branch name depends on the task and the operator's
  // branch has to be there before the run starts.
  const FiledTask task = worker_.FileTask({{"repo_id", AddLocalRepo()}, {"title", "Greet"}});
  if (setback.BranchBefore) checkout_.Git({"branch", BranchOf(task)});
  worker_.Enqueue(task);
  AwaitIdle();

  ASSERT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_EQ(checkout_.CurrentBranch(), "main");
  EXPECT_EQ(checkout_.Rev("main"), start);
  // With `nothing_written` both flags are false and the branch must be gone; either flag alone is
  // enough for it to stay.
  ASSERT_EQ(checkout_.HasRef(BranchOf(task)), setback.AgentWrites || setback.BranchBefore);
  if (setback.AgentWrites) {
    EXPECT_THAT(checkout_.Subjects(BranchOf(task)).at(0), EndsWith("WIP: Greet"));
  } else if (setback.BranchBefore) {
    // A branch that was there before must still point where it did, not merely exist.
    EXPECT_EQ(checkout_.Rev(BranchOf(task)), start);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, LocalSetbackUnixTest,
                         ::testing::Values(LocalSetback{"nothing_written", false, false},
                                           LocalSetback{"work_saved", true, false},
                                           LocalSetback{"branch_there_before", false, true}),
                         ::testing::PrintToStringParamName());

TEST_F(SetbackUnixTest, ARefusedPullRequestIsAFailure) {
  host_.RefusePullRequests(403);
  agent_.Always(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}});

  const std::string reason = "was pushed, but the pull request could not be created";
  ExpectFailed(task, reason);
  // One record only: the refusal is not answered with another run of the agent.
  EXPECT_THAT(Runs(task), ElementsAre(AllOf(StartsWith("failed git flow failed"), HasSubstr(reason))));
  EXPECT_THAT(host_.PullRequests(), IsEmpty());
  // The push came before the refused request, so the host has the branch, and the worktree is kept
  // at the same commit.
  EXPECT_EQ(WorkDirOf(task).Rev(), host_.Origin().Rev(BranchOf(task)));
}

TEST_F(SetbackUnixTest, MetricsThatCannotBeStoredFailNothing) {
  db_.Exec("DROP TABLE run_evals, run_metrics");
  // A failed run and then a successful one, so both outcomes are reached without the metrics
  // tables, and the retry between them must still take place.
  agent_.Once(kAttempt, Script().ClaudeFails("boom")).Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}});

  EXPECT_EQ(worker_.StatusOf(task), "test");
  EXPECT_THAT(Runs(task), ElementsAre(StartsWith("failed"), "success " + host_.PullRequests().at(0).URL));
  EXPECT_EQ(db_.Count("pgqueuer_log WHERE status = 'successful'"), 1);
}

}  // namespace
}  // namespace qv::test
