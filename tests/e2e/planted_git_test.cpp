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

// What an agent can make of its checkout for git that the worker starts after it: a submodule whose own
// configuration names a filter for each of its files, which git would run in a git of its own there and
// which writes git's environment into `outside`.
std::string EmbeddingCommand(std::string_view outside) {
  return fmt::format(
      "set -e\n"
      "git init -q sub && cd sub\n"
      "echo a > a.txt && printf '* filter=x\\n' > .gitattributes && git add .\n"
      "git -c user.name=A -c user.email=a@example.test commit -q -m sub\n"
      "git config filter.x.clean \"sh -c 'env > {0}/filter; cat' --\"\n"
      "head=$(git rev-parse HEAD) && cd ..\n"
      "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n' > .gitmodules\n"
      "git update-index --add --cacheinfo \"160000,$head,sub\" && touch sub/b.txt\n",
      outside);
}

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
}

}  // namespace
}  // namespace qv::test
