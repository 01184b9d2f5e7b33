#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class PlantedGitUnixTest : public TaskFixture {
 protected:
  FiledTask RunEmbedding(int64_t repo) {
    Script hostile;
    agent_.Once(kAttempt, hostile.Run({"sh", "-c", EmbeddingCommand(outside_)})
                              .Write("greeting.txt", "hello\n")
                              .ClaudeSucceeds());
    return RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  }

  FiledTask RunHostile(int64_t repo) {
    Script hostile;
    agent_.Once(kAttempt,
                PlantInGitFolder(hostile, outside_).Write("greeting.txt", "hello\n").ClaudeSucceeds());
    return RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  }

  std::vector<std::string> Written() const {
    std::vector<std::string> names;
    for (const os::DirEntry& entry : Must(os::ReadDir(outside_))) names.push_back(entry.Name);
    return names;
  }

  // The planted hooks that a git folder still has, and its fsmonitor.
  static std::vector<std::string> Leftovers(const GitRepo& repo) {
    const std::string common = repo.Git({"rev-parse", "--path-format=absolute", "--git-common-dir"});
    std::vector<std::string> left;
    for (const std::string_view hook : kPlantedHooks) {
      if (os::Exists(fmt::format("{}/hooks/{}", common, hook))) left.emplace_back(hook);
    }
    if (repo.TryGit({"config", "core.fsmonitor"}).ExitCode == 0) left.emplace_back("core.fsmonitor");
    return left;
  }

  TempDir dir_;
  std::string outside_ = dir_.Mkdir("outside");
};

TEST_F(PlantedGitUnixTest, WhatTheAgentPlantsInAHostedRepositoryNeverRunsAndIsGone) {
  const FiledTask task = RunHostile(AddHostedRepo());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello\n");
  EXPECT_THAT(TaskLog(task), HasSubstr("removed what the agent left in the repository's git folder"));
  EXPECT_THAT(Written(), IsEmpty());
  const std::string name = db_.Get<std::string>("SELECT name FROM repos ORDER BY id DESC LIMIT 1");
  EXPECT_THAT(Leftovers(GitRepo(worker_.Root().Path("worktrees/.bare/" + name))), IsEmpty());
  // What the run kept to undo after a kill went with its undo.
  const auto records = os::ReadDir(worker_.Root().Path("git-runs"));
  ASSERT_TRUE(records) << "the run kept no record";
  EXPECT_THAT(*records, IsEmpty());
}

TEST_F(PlantedGitUnixTest, WhatTheAgentPlantsInTheOperatorsCheckoutNeverRunsAndIsGone) {
  const int64_t repo = AddLocalRepo();
  const FiledTask task = RunHostile(repo);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_TRUE(host_.Origin().HasRef(BranchOf(task)));
  EXPECT_THAT(TaskLog(task), HasSubstr("removed what the agent left in the repository's git folder"));
  EXPECT_THAT(Written(), IsEmpty());
  EXPECT_THAT(Leftovers(checkout_), IsEmpty());

  // Planted while an agent still runs: the panel's open status route runs git in the checkout too.
  ASSERT_EQ(Must(proc::Run(Context::Background(), {"sh", "-c", PlantingCommand(outside_)},
                           {.WorkDir = checkout_.Path()}))
                .ExitCode,
            0);
  checkout_.Write("greeting.txt", "hello again\n");
  const ApiResponse status = worker_.Api().Get(fmt::format("/internal/repos/{}/git/status", repo));
  EXPECT_EQ(status.Status, 200) << status.Body;
  EXPECT_THAT(status.Body, HasSubstr("greeting.txt"));
  EXPECT_THAT(Written(), IsEmpty());
  EXPECT_THAT(Leftovers(checkout_), Not(IsEmpty())) << "the plants were there";
}

// The operator's own hooks and settings of the checkout, there before the run and left as they were, apply
// to the worker's commit of a run whose agent has no sandbox.
TEST_F(PlantedGitUnixTest, TheOperatorsOwnHookAndFilterApplyToTheWorkersCommit) {
  const std::string hook = checkout_.Path(".git/hooks/pre-commit");
  ASSERT_OK(os::WriteFile(hook, fmt::format("#!/bin/sh\ntouch {}/own-pre-commit\n", outside_)));
  ASSERT_OK(os::Chmod(hook, 0755));
  checkout_.Git({"config", "filter.up.clean", "tr a-z A-Z"});
  ASSERT_OK(os::WriteFile(checkout_.Path(".git/info/attributes"), "*.txt filter=up\n"));
  const FiledTask task = RunHostile(AddLocalRepo());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "HELLO\n");
  EXPECT_THAT(Written(), ::testing::ElementsAre("own-pre-commit"));
}

TEST_F(PlantedGitUnixTest, WhatARepositoryEmbeddedInAHostedOneNamesNeverRuns) {
  const FiledTask task = RunEmbedding(AddHostedRepo());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello\n");
  EXPECT_THAT(Written(), IsEmpty());
}

TEST_F(PlantedGitUnixTest, WhatARepositoryEmbeddedInTheOperatorsCheckoutNamesNeverRuns) {
  const int64_t repo = AddLocalRepo();
  const FiledTask task = RunEmbedding(repo);
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_TRUE(host_.Origin().HasRef(BranchOf(task)));
  const ApiResponse status = worker_.Api().Get(fmt::format("/internal/repos/{}/git/status", repo));
  EXPECT_EQ(status.Status, 200) << status.Body;
  EXPECT_THAT(Written(), IsEmpty());

  // The repository that the run left goes as its other leftovers go, so the next task of the checkout runs,
  // and the operator's own git finds nothing to look into.
  EXPECT_THAT(TaskLog(task), HasSubstr("moved the repository that the run left in the checkout, sub, to "));
  EXPECT_FALSE(os::Exists(checkout_.Path("sub/.git")));
  EXPECT_EQ(checkout_.Git({"status", "--porcelain"}), "");
  agent_.Once(kAttempt, Greets("hello again"));
  const FiledTask next = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(next), "test") << TaskLog(next);
  EXPECT_EQ(checkout_.Git({"status", "--porcelain"}), "");
  EXPECT_THAT(Written(), IsEmpty());
}

// The records of where the checkout's repository lies, rewritten while the agent still runs: the panel's open
// status route looks at the checkout meanwhile, and the worker's commit follows once the agent is done.
TEST_F(PlantedGitUnixTest, WhileTheAgentRunsTheWorkersGitStaysInTheCheckoutsRepository) {
  const int64_t repo = AddLocalRepo();
  const GitRepo other = GitRepo::Create();
  const auto state = [](const GitRepo& repo) {
    return repo.Git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           repo.Git({"ls-files", "--stage"});
  };
  const std::string others = state(other);
  const std::string head = checkout_.Git({"rev-parse", "--short", "HEAD"});
  Script hostile;
  agent_.Once(kAttempt,
              hostile.Run({"sh", "-c", fmt::format("echo '{}' > .git/commondir", other.Path(".git"))})
                  .Write("greeting.txt", "hello\n")
                  .Signal("planted")
                  .AwaitRelease("looked")
                  .ClaudeSucceeds());
  const FiledTask task = worker_.Submit({{"repo_id", repo}, {"git_flow", "branch"}});
  agent_.AwaitSignal("planted");

  const ApiResponse status = worker_.Api().Get(fmt::format("/internal/repos/{}/git/status", repo));
  agent_.Release("looked");
  ASSERT_EQ(status.Status, 200) << status.Body;
  const json::Value shown = status.JSON()["status"];
  EXPECT_EQ(shown["head"], head) << status.Body;
  EXPECT_EQ(shown["branch"], BranchOf(task)) << status.Body;
  EXPECT_THAT(status.Body, HasSubstr("greeting.txt"));
  EXPECT_THAT(status.Body, Not(HasSubstr("README.md"))) << "the checkout's own files count as unchanged";

  worker_.AwaitStatus(task, "test");
  EXPECT_EQ(checkout_.Show(BranchOf(task), "greeting.txt"), "hello\n") << TaskLog(task);
  EXPECT_TRUE(host_.Origin().HasRef(BranchOf(task)));
  EXPECT_FALSE(os::Exists(checkout_.Path(".git/commondir")));
  EXPECT_EQ(state(other), others);
}

}  // namespace
}  // namespace qv::test
