#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// How the worker ends while the run works: killed, it gives nothing back itself; stopped, it does.
enum class End { kKill, kTerm };

void PrintTo(End end, std::ostream* out) { *out << (end == End::kKill ? "sigkill" : "sigterm"); }

// A worker killed while a run works in the operator's own checkout; its next start gives the checkout back
// before the retry, or the next task, takes its state for the operator's. A worker stopped there gives it
// back as it stops.
class KilledLocalRunUnixTest : public TaskFixture, public ::testing::WithParamInterface<End> {
 protected:
  // The first run does `work` and goes on until the worker ends; `retry` answers the calls after that.
  FiledTask KillWhileWorking(const json::Object& fields, const CallMatch& match, Script work,
                             const Script& retry) {
    agent_.Once(match, work.Signal("worked").Hang());
    agent_.Always(match, retry);
    const FiledTask task = worker_.Submit(fields);
    const int64_t agent = agent_.AwaitSignal("worked");
    if (Killed()) {
      worker_.Kill();
    } else {
      EXPECT_EQ(worker_.Stop(), 0) << worker_.Log();
    }
    EXPECT_TRUE(Eventually([&] { return !proc::Alive(agent); }));
    // The killed worker's job is taken back at once, not after the orphan age.
    db_.Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds'");
    worker_.Start();
    AwaitIdle();
    return task;
  }

  int64_t AddSkill(std::string_view name, std::string_view body) const {
    const std::string file = WriteSkill(worker_.Root(), fmt::format("skills/{}", name), "", body);
    return db_.Insert("skills", {{"name", name}, {"path", file}});
  }

  static bool Killed() { return GetParam() == End::kKill; }

  const std::string start_ = checkout_.Rev("main");
};

TEST_P(KilledLocalRunUnixTest, ABranchFlowRunsCheckoutGoesBackToItsBranchAndTheNextTaskBranchesFromThere) {
  const int64_t repo = AddLocalRepo();
  const FiledTask task = KillWhileWorking({{"repo_id", repo}, {"git_flow", "branch"}, {"title", "Greet"}},
                                          kAttempt, Script().Write("draft.txt", "unfinished\n"), Greets());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << worker_.Log();
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello");
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "draft.txt"), "unfinished\n") << "the killed run's work";
  EXPECT_EQ(checkout_.CurrentBranch(), "main");
  EXPECT_EQ(checkout_.Rev("main"), start_);
  EXPECT_TRUE(checkout_.IsClean());
  if (Killed()) {
    EXPECT_THAT(TaskLog(task),
                HasSubstr("[git] the run ended with its worker: saved the uncommitted work that it left on " +
                          BranchOf(task) + " as a WIP commit"));
    EXPECT_THAT(TaskLog(task), HasSubstr("[git] the run ended with its worker: the checkout is back on main, "
                                         "where the run began"));
    const std::string log = worker_.Log();
    EXPECT_LT(log.find("giving back the local checkout"), log.find("Reclaimed orphaned queue jobs")) << log;
  } else {
    EXPECT_THAT(worker_.Log(), Not(HasSubstr("giving back the local checkout"))) << "the run gave it back";
  }

  const FiledTask next = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  ASSERT_EQ(worker_.StatusOf(next), "test") << TaskLog(next);
  EXPECT_EQ(checkout_.CurrentBranch(), "main");
  EXPECT_EQ(checkout_.Git({"merge-base", "main", BranchOf(next)}), start_);
  EXPECT_EQ(checkout_.TryGit({"merge-base", "--is-ancestor", BranchOf(task), BranchOf(next)}).ExitCode, 1)
      << "the next task's branch holds the killed task's work";
  for (const GitHost::PullRequest& pull : host_.PullRequests()) EXPECT_EQ(pull.Base, "main") << pull.Head;
  EXPECT_EQ(host_.PullRequests().size(), 2u);
}

// The killed run's commit comes off the operator's branch with every change kept, the operator's own
// uncommitted file among them, and a retry that fails leaves the branch where the first run found it.
TEST_P(KilledLocalRunUnixTest, ACommitFlowRunsCommitsComeOffTheBranchAndTheChangesStay) {
  checkout_.Write("notes.txt", "the operator's own\n");
  const FiledTask task =
      KillWhileWorking({{"repo_id", AddLocalRepo()}, {"git_flow", "commit"}, {"title", "Greet"}}, kAttempt,
                       Script().Run({"sh", "-c",
                                     "echo half > half.txt && git add half.txt && git -c user.name=A -c "
                                     "user.email=a@example.test commit -qm half"}),
                       Script().ClaudeFails("CONFLICT (content): in a.txt"));
  ASSERT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task) << worker_.Log();
  EXPECT_EQ(checkout_.CurrentBranch(), "main");
  EXPECT_EQ(checkout_.Rev("main"), start_) << TaskLog(task);
  EXPECT_EQ(checkout_.Read("half.txt"), "half\n");
  EXPECT_EQ(checkout_.Read("notes.txt"), "the operator's own\n");
  EXPECT_THAT(TaskLog(task),
              HasSubstr(fmt::format("{} — undid its 1 commit(s) on main back to {} (soft reset",
                                    Killed() ? "the run ended with its worker" : "run failed",
                                    start_.substr(0, 12))));
}

// A run that may not use git leaves files in the checkout; they go to its result folder, the operator's own
// stays, and the next coding task is not refused for changes that it did not make.
TEST_P(KilledLocalRunUnixTest, WhatARunWithoutGitLeftGoesToItsResultFolder) {
  const int64_t repo = AddLocalRepo();
  checkout_.Write("notes.txt", "the operator's own\n");
  const CallMatch skill{.Contains = "Sum it up."};
  const FiledTask task = KillWhileWorking(
      {{"repo_id", repo}, {"task_type", "skill"}, {"skill_id", AddSkill("summary", "Sum it up.")}}, skill,
      Script().Write("report.md", "draft").Write("README.md", "rewritten\n"), Script().ClaudeSucceeds());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << worker_.Log();
  EXPECT_EQ(checkout_.Git({"status", "--porcelain"}), "?? notes.txt");
  EXPECT_EQ(checkout_.Read("README.md"), "# Test\n");
  const std::string result = fmt::format("docs/skill-work/{}", task.Key);
  EXPECT_EQ(worker_.Root().Read(result + "/report.md"), "draft");
  EXPECT_EQ(worker_.Root().Read(result + "/README.md"), "rewritten\n");
  EXPECT_THAT(TaskLog(task), HasSubstr("[workdir] moved report.md, which the run left in the checkout, to "));

  ASSERT_OK(os::Remove(checkout_.Path("notes.txt")));
  agent_.Once(kAttempt, Greets());
  const FiledTask next = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(next), "test") << TaskLog(next);
  EXPECT_THAT(TaskLog(next), Not(HasSubstr("uncommitted changes")));
}

INSTANTIATE_TEST_SUITE_P(Each, KilledLocalRunUnixTest, ::testing::Values(End::kKill, End::kTerm),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
