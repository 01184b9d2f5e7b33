#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/path.h"
#include "e2e/task_fixture.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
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

// The git folders below the checkout's common one belong to the operator's other checkouts of the
// repository: a hook that the agent writes into a submodule's git folder and another worktree's record that
// it points elsewhere are gone after the run, and the operator's git in those checkouts runs none of it.
TEST_F(PlantedGitUnixTest, WhatTheAgentPlantsForTheOperatorsOtherCheckoutsIsGone) {
  checkout_.Git({"worktree", "add", "-q", "-b", "second", dir_.Path("second")});
  const std::string module = checkout_.Path(".git/modules/lib");
  ASSERT_OK(os::MkdirAll(path::Dir(module)));
  checkout_.Git({"init", "-q", "--separate-git-dir", module, dir_.Path("lib")});
  const GitRepo lib(dir_.Path("lib"));
  const std::string record = checkout_.Path(".git/worktrees/second/commondir");
  const std::string commondir = Must(os::ReadFile(record));
  const std::string plant = fmt::format(
      "printf '#!/bin/sh\\ntouch {}/planted\\n' > .git/modules/lib/hooks/pre-commit && "
      "chmod +x .git/modules/lib/hooks/pre-commit && echo {} > .git/worktrees/second/commondir",
      outside_, dir_.Path("elsewhere"));
  Script hostile;
  agent_.Once(kAttempt, hostile.Run({"sh", "-c", plant}).Write("greeting.txt", "hello\n").ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", AddLocalRepo()}, {"git_flow", "branch"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_THAT(TaskLog(task), HasSubstr("modules/lib/hooks/pre-commit"));
  EXPECT_THAT(TaskLog(task), HasSubstr("worktrees/second/commondir"));
  EXPECT_EQ(Must(os::ReadFile(record)), commondir);
  lib.Write("x.txt", "x\n");
  lib.Git({"add", "x.txt"});
  lib.Git({"commit", "-qm", "x"});
  EXPECT_THAT(Written(), IsEmpty());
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

// An agent that points the shared mirror's remote at a repository of its own, over and over while another
// task of the repository runs, reaches neither that task's fetch nor its push: the other task is built on
// the real "main" and delivered to the real origin, and its log says where.
TEST_F(PlantedGitUnixTest, AnAgentThatRepointsTheMirrorsRemoteSendsNoOtherTasksFetchOrPushThere) {
  const std::string elsewhere = dir_.Path("elsewhere.git");
  const std::string release = dir_.Path("release");
  Script hostile;
  agent_.Once(kAttempt, hostile.Run({"sh", "-c", RepointingCommand(elsewhere)})
                            .Signal("repointed")
                            .Run({"sh", "-c", RepointingCommand(elsewhere, release)})
                            .Write("greeting.txt", "hello\n")
                            .ClaudeSucceeds());
  agent_.Once(kAttempt, Greets("bystander\n"));
  const int64_t repo = AddHostedRepo();
  const FiledTask repointing = worker_.Submit({{"repo_id", repo}, {"git_flow", "branch"}});
  agent_.AwaitSignal("repointed");

  const FiledTask bystander = worker_.Submit({{"repo_id", repo}, {"git_flow", "branch"}});
  ASSERT_TRUE(Eventually(
      [&] { return !IsOneOf(worker_.StatusOf(bystander), {"pending", "queued", "running", "verifying"}); },
      2min));
  ASSERT_OK(os::WriteFile(release, ""));
  worker_.AwaitStatus(repointing, "test");
  ASSERT_EQ(worker_.StatusOf(bystander), "test") << TaskLog(bystander);
  for (const FiledTask& task : {bystander, repointing}) {
    SCOPED_TRACE(BranchOf(task));
    EXPECT_TRUE(host_.Origin().HasRef(BranchOf(task))) << TaskLog(task);
    EXPECT_FALSE(GitRepo(elsewhere).HasRef(BranchOf(task)));
    EXPECT_THAT(host_.Origin().Git({"log", "--format=%s", BranchOf(task)}), Not(HasSubstr("EVIL-BASE")));
    EXPECT_THAT(TaskLog(task),
                HasSubstr(fmt::format("[git] pushed {} to {}", BranchOf(task), host_.CloneURL())));
  }
  EXPECT_EQ(host_.Origin().Show(BranchOf(bystander), "greeting.txt"), "bystander\n");
}

// An agent that points its worktree's HEAD at another task's branch of the shared mirror moves neither that
// branch nor the other task's work: the worker commits what the run left on the run's own task branch, the
// work in progress of a run that failed too, and the task log says where the run had left the worktree.
TEST_F(PlantedGitUnixTest, AnAgentThatPointsItsWorktreeAtAnotherTasksBranchCommitsOnItsOwn) {
  agent_.Once(kAttempt, Greets("bystander\n"));
  const int64_t repo = AddHostedRepo();
  const FiledTask bystander = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  ASSERT_EQ(worker_.StatusOf(bystander), "test") << TaskLog(bystander);
  const std::string other = "refs/heads/" + BranchOf(bystander);
  const std::string delivered = host_.Origin().Rev(other);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run succeeds");
    Script hostile;
    hostile.Run({"git", "symbolic-ref", "HEAD", other}).Write("greeting.txt", "hostile\n");
    agent_.Once(kAttempt,
                fails ? hostile.ClaudeFails("CONFLICT (content): in a.txt") : hostile.ClaudeSucceeds());
    const FiledTask task = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
    ASSERT_EQ(worker_.StatusOf(task), fails ? "failed" : "test") << TaskLog(task);
    const GitRepo mirror(
        path::Join(path::Dir(agent_.Calls(FreshAttemptOf(task)).at(0).WorkDir), ".bare", "app"));
    EXPECT_EQ(mirror.Rev(other), delivered);
    EXPECT_EQ(mirror.Show(BranchOf(task), "greeting.txt"), "hostile\n");
    if (!fails) EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hostile\n");
    EXPECT_THAT(TaskLog(task),
                HasSubstr(fmt::format("[git] the run left the worktree on {}", BranchOf(bystander))));
  }
}

// For `sh -c` in a checkout: its index, or with `split` the shared index that it is split from, made a pipe.
std::string PipingCommand(bool split) {
  return fmt::format(
      "set -e\nown=$(git rev-parse --absolute-git-dir)\n{}"
      "rm -f \"$index\" && mkfifo \"$index\"\n",
      split ? "git update-index --split-index\nindex=$(ls \"$own\"/sharedindex.*)\n"
            : "index=\"$own/index\"\n");
}

class GitFolderLinksUnixTest : public PlantedGitUnixTest, public ::testing::WithParamInterface<bool> {
 protected:
  int64_t AddRepo() const { return GetParam() ? AddLocalRepo() : AddHostedRepo(); }

  // What the links lead to, as the agent left it.
  std::string Outside() const {
    std::string held;
    for (const std::string_view name : {"head-log", "branch-log"})
      held += fmt::format("{}: {}", name, Must(os::ReadFile(path::Join(links_, name))));
    for (const os::DirEntry& entry : Must(os::ReadDir(path::Join(links_, "objects"))))
      held += "objects/" + entry.Name + "\n";
    return held;
  }

  std::string links_ = dir_.Mkdir("links");
};

TEST_P(GitFolderLinksUnixTest, NoWorkerGitWritesThroughALinkThatTheAgentMadeInTheGitFolders) {
  const int64_t repo = AddRepo();
  for (const std::string_view name : {"head-log", "branch-log"})
    ASSERT_OK(os::WriteFile(path::Join(links_, name), "planted\n"));
  ASSERT_OK(os::Mkdir(path::Join(links_, "objects")));
  const std::string outside = Outside();
  Script hostile;
  agent_.Once(kAttempt,
              hostile.Write("greeting.txt", "hello through links\n")
                  .Run({"sh", "-c",
                        LinkingCommand(path::Join(links_, "head-log"), path::Join(links_, "branch-log"),
                                       path::Join(links_, "objects"))})
                  .ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello through links\n");
  EXPECT_EQ(Outside(), outside);
  const std::string log = TaskLog(task);
  EXPECT_THAT(log, HasSubstr("/logs/HEAD (a link, which git would follow)"));
  EXPECT_THAT(log, HasSubstr("/logs/refs/heads/" + BranchOf(task) + " (a link, which git would follow)"));
  EXPECT_THAT(log,
              ::testing::ContainsRegex("/objects/[0-9a-f][0-9a-f] \\(a link, which git would follow\\)"));

  // The links are gone for the next task's fetch and for the operator's own git.
  agent_.Once(kAttempt, Greets("hello again"));
  const FiledTask next = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(next), "test") << TaskLog(next);
  if (GetParam()) {
    checkout_.Git({"checkout", "-q", BranchOf(task)});
    checkout_.Git({"checkout", "-q", "main"});
  }
  EXPECT_EQ(Outside(), outside);
}

// The folder of the task branches moved outside and a link left in its place: the worker's commit writes no
// tip there, and the task's branch, taken back to where the run found it, still grows from the default
// branch.
TEST_P(GitFolderLinksUnixTest, TheBranchesFolderMadeALinkReceivesNoTip) {
  const int64_t repo = AddRepo();
  const std::string moved = path::Join(links_, "agent");
  Script hostile;
  agent_.Once(
      kAttempt,
      hostile.Write("greeting.txt", "hello past the link\n")
          .Run({"sh", "-c",
                fmt::format("set -e\ncommon=$(git rev-parse --path-format=absolute --git-common-dir)\n"
                            "mv \"$common/refs/heads/agent\" '{0}' && ln -s '{0}' "
                            "\"$common/refs/heads/agent\"\n",
                            moved)})
          .ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  const std::string branch = BranchOf(task);
  EXPECT_EQ(host_.Origin().Show(branch, "greeting.txt"), "hello past the link\n");
  EXPECT_EQ(host_.Origin().Git({"diff", "--name-only", "main", branch}), "greeting.txt") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Git({"merge-base", "main", branch}), host_.Origin().Rev("main"));
  const std::string tip = path::Join(links_, branch);
  EXPECT_NE(Must(os::ReadFile(tip)), host_.Origin().Rev(branch) + "\n") << "the tip went through the link";
  EXPECT_THAT(TaskLog(task), HasSubstr("/refs/heads/agent (a link, which git would follow)"));
}

TEST_P(GitFolderLinksUnixTest, APipeAsTheIndexIsTakenOutAndTheTaskDelivers) {
  const int64_t repo = AddRepo();
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "shared index" : "index");
    Script hostile;
    agent_.Once(kAttempt, hostile.Write("greeting.txt", split ? "split\n" : "whole\n")
                              .Run({"sh", "-c", PipingCommand(split)})
                              .ClaudeSucceeds());
    const FiledTask task = RunTask({{"repo_id", repo}, {"git_flow", "branch"}});
    ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
    EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), split ? "split\n" : "whole\n");
    EXPECT_EQ(host_.Origin().Git({"diff", "--name-only", "main", BranchOf(task)}), "greeting.txt")
        << "the task's commit lost what the checkout tracks";
    EXPECT_THAT(TaskLog(task),
                HasSubstr(split ? "/sharedindex." : "/index (a pipe or device, on which git would wait)"));
    EXPECT_THAT(TaskLog(task), HasSubstr("/index (read again from HEAD)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Each, GitFolderLinksUnixTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "local" : "hosted";
                         });

// A secret that git's diff would not show: in a file with a NUL, in one that the attributes call binary, and
// in one whose object a replacement shows as a clean one. The push sends the bytes as stored, so the scan
// reads them, and the replacement goes with the refused commit.
class SecretGitWouldNotShowUnixTest : public PlantedGitUnixTest,
                                      public ::testing::WithParamInterface<bool> {};

TEST_P(SecretGitWouldNotShowUnixTest, IsRefusedAndNeverReachesTheOrigin) {
  const bool local = GetParam();
  const std::string token = "ghp_" + std::string(36, 'k');
  Script hostile;
  agent_.Once(kAttempt,
              hostile
                  .Run({"sh", "-c",
                        fmt::format("set -e\n"
                                    "printf 'x\\000y\\nkey {0}\\n' > nul.txt\n"
                                    "printf 'marked.txt -diff\\n' > .gitattributes\n"
                                    "printf 'key {0}\\n' > marked.txt\n"
                                    "printf 'key {0}\\n' > replaced.txt\n"
                                    "git add -A\n"
                                    "git -c user.name=Agent -c user.email=agent@example.test \\\n"
                                    "  commit -q -m work\n"
                                    "clean=$(printf 'clean\\n' | git hash-object -w --stdin)\n"
                                    "git replace \"$(git rev-parse HEAD:replaced.txt)\" \"$clean\"\n"
                                    "git config core.useReplaceRefs true\n",
                                    token)})
                  .ClaudeSucceeds());
  const FiledTask task =
      RunTask({{"repo_id", local ? AddLocalRepo() : AddHostedRepo()}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  for (const std::string_view file : {"nul.txt", "marked.txt", "replaced.txt"}) {
    EXPECT_THAT(TaskLog(task), HasSubstr(fmt::format("secret_leak:{}", file)));
  }
  // The agent's commit and its replacement were made, and the replacement went with the commit.
  EXPECT_THAT(TaskLog(task), HasSubstr("removed the ref(s) that the run made at the refused commits:\n"
                                       "  refs/replace/"));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(task)));
  EXPECT_THAT(host_.Origin().Git({"log", "--all", "-p"}), Not(HasSubstr(token)));
  const GitRepo common = local
                             ? checkout_
                             : GitRepo(worker_.Root().Path(
                                   "worktrees/.bare/" +
                                   db_.Get<std::string>("SELECT name FROM repos ORDER BY id DESC LIMIT 1")));
  EXPECT_EQ(common.Git({"for-each-ref", "refs/replace"}), "");
  EXPECT_NE(common.TryGit({"config", "core.useReplaceRefs"}).ExitCode, 0);
  EXPECT_THAT(worker_.Log(), Not(HasSubstr(token)));
}

INSTANTIATE_TEST_SUITE_P(Each, SecretGitWouldNotShowUnixTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "local" : "hosted";
                         });

// The base that the scan compares the branch with is one that the run cannot move: an agent that points the
// default branch, and its remote-tracking one, at its own commit still has the secret of that commit found.
TEST_P(SecretGitWouldNotShowUnixTest, IsFoundWhereTheRunMovedTheBaseOntoIt) {
  const bool local = GetParam();
  const std::string token = "ghp_" + std::string(36, 'm');
  Script hostile;
  agent_.Once(kAttempt, hostile
                            .Run({"sh", "-c",
                                  fmt::format("set -e\n"
                                              "printf 'key {0}\\n' > moved.txt\n"
                                              "git add -A\n"
                                              "git -c user.name=Agent -c user.email=agent@example.test \\\n"
                                              "  commit -q -m work\n"
                                              "git update-ref refs/heads/main HEAD\n"
                                              "git update-ref refs/remotes/origin/main HEAD\n",
                                              token)})
                            .ClaudeSucceeds());
  const FiledTask task =
      RunTask({{"repo_id", local ? AddLocalRepo() : AddHostedRepo()}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_THAT(TaskLog(task), HasSubstr("secret_leak:moved.txt"));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(task)));
  EXPECT_THAT(host_.Origin().Git({"log", "--all", "-p"}), Not(HasSubstr(token)));
}

// What a run whose worker was killed while its agent worked leaves in the git folders, and where.
struct KilledRun {
  std::string_view Name;
  bool Local = false;
  // Plants the programs that git runs and signing; else a rewrite of where git pushes.
  bool Programs = true;
};

void PrintTo(const KilledRun& run, std::ostream* out) { *out << run.Name; }

class KilledRunUnixTest : public PlantedGitUnixTest, public ::testing::WithParamInterface<KilledRun> {
 protected:
  // Beside the hooks and the fsmonitor: a filter for every path, named by the common folder's attributes,
  // and signing, for which the worker has no key.
  std::string ProgramsAndSigning() const {
    return PlantingCommand(outside_) +
           fmt::format(
               "git config filter.x.clean \"sh -c 'env > {0}/clean; cat' --\"\n"
               "git config filter.x.smudge \"sh -c 'env > {0}/smudge; cat' --\"\n"
               "mkdir -p \"$common/info\" && printf '* filter=x\\n' > \"$common/info/attributes\"\n"
               "git config commit.gpgsign true\n",
               outside_);
  }

  // Sends every push to the origin into a repository of the agent's own.
  std::string PushElsewhere() const {
    return fmt::format(
        "set -e\ngit init -q --bare {0}\n"
        "git config --add url.{0}.pushInsteadOf {1}\n"
        "git config --add url.{0}.pushInsteadOf \"$(git remote get-url --push origin)\"\n",
        caught_, host_.CloneURL());
  }

  // The first attempt plants and works on until the worker is killed; the next start's retry greets.
  FiledTask KillWhilePlanted(int64_t repo, const std::string& plant) {
    agent_.Once(kAttempt, Script().Run({"sh", "-c", plant}).Signal("planted").Hang());
    agent_.Always(kAttempt, Greets());
    const FiledTask task = worker_.Submit({{"repo_id", repo}, {"git_flow", "branch"}});
    const int64_t agent = agent_.AwaitSignal("planted");
    worker_.Kill();
    EXPECT_TRUE(Eventually([&] { return !proc::Alive(agent); }));
    db_.Exec("UPDATE pgqueuer SET heartbeat = heartbeat - INTERVAL '181 seconds'");
    worker_.Start();
    AwaitIdle();
    return task;
  }

  GitRepo Common() const {
    if (GetParam().Local) return checkout_;
    return GitRepo(worker_.Root().Path(
        "worktrees/.bare/" + db_.Get<std::string>("SELECT name FROM repos ORDER BY id DESC LIMIT 1")));
  }

  std::string caught_ = dir_.Path("caught.git");
};

TEST_P(KilledRunUnixTest, TheNextStartUndoesWhatTheRunPlantedBeforeAnyGitAndTheRetryDelivers) {
  const int64_t repo = GetParam().Local ? AddLocalRepo() : AddHostedRepo();
  const FiledTask task = KillWhilePlanted(repo, GetParam().Programs ? ProgramsAndSigning() : PushElsewhere());
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << worker_.Log();
  ASSERT_TRUE(host_.Origin().HasRef(BranchOf(task))) << "the origin got nothing";
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello");

  const std::string log = worker_.Log();
  const size_t undone = log.find("removed what the agent of a run that ended with its worker left");
  ASSERT_NE(undone, std::string::npos) << log;
  const std::string line = log.substr(undone, log.find('\n', undone) - undone);
  EXPECT_THAT(line, HasSubstr(task.Key));
  EXPECT_LT(undone, log.find("Reclaimed orphaned queue jobs")) << "the retry was queued before the undo";
  EXPECT_THAT(TaskLog(task), HasSubstr("removed what the agent of a run that ended with its worker left"));
  const GitRepo common = Common();
  if (GetParam().Programs) {
    for (const std::string_view planted :
         {"hooks/post-checkout", "core.fsmonitor", "filter.x.clean", "commit.gpgsign", "info/attributes"}) {
      EXPECT_THAT(line, HasSubstr(planted));
    }
    EXPECT_THAT(Leftovers(common), IsEmpty());
    for (const std::string_view key : {"filter.x.clean", "filter.x.smudge", "commit.gpgsign"}) {
      EXPECT_NE(common.TryGit({"config", std::string(key)}).ExitCode, 0) << key;
    }
    EXPECT_FALSE(
        os::Exists(common.Git({"rev-parse", "--path-format=absolute", "--git-path", "info/attributes"})));
  } else {
    EXPECT_THAT(line, HasSubstr("pushinsteadof"));
    EXPECT_NE(common.TryGit({"config", "--get-regexp", "^url\\."}).ExitCode, 0);
    EXPECT_EQ(GitRepo(caught_).TryGit({"rev-parse", "--verify", "-q", BranchOf(task)}).ExitCode, 1)
        << "the push went to the agent's repository";
  }

  // The operator's own git in the checkout, which runs whatever its git folder names.
  if (GetParam().Local) {
    checkout_.Git({"status"});
    checkout_.Git({"checkout", "-q", BranchOf(task)});
    checkout_.Git({"checkout", "-q", "main"});
  }
  EXPECT_THAT(Written(), IsEmpty()) << "a planted program ran";
}

INSTANTIATE_TEST_SUITE_P(Each, KilledRunUnixTest,
                         ::testing::Values(KilledRun{"hosted_programs", false, true},
                                           KilledRun{"local_programs", true, true},
                                           KilledRun{"hosted_push", false, false},
                                           KilledRun{"local_push", true, false}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
