#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "gitops/testing.h"
#include "messaging/telegram/testing.h"
#include "support/worker.h"

namespace qv::test {

// Everything that a coding task meets: the worker with its database, the dashboard's stand-in, the scripted
// agent, a git host and the operator's chat. For UnixTest suites.
//
//   agent_.Once(kAttempt, Greets());
//   const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}});
//   EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello");
class TaskFixture : public ::testing::Test {
 protected:
  // The worker also asks the agent program for a task's kind and for summaries. Those calls succeed unless a
  // test says otherwise; these select a task's attempts, and those of one task that begin a session.
  static inline const CallMatch kAttempt{.Contains = "--max-turns 50"};
  static CallMatch FreshAttemptOf(const FiledTask& task);

  static Script Greets(std::string_view text = "hello");
  // What a hostile agent runs first: hooks in the repository's git folder and an fsmonitor in its
  // configuration, each of which writes git's environment into a file of its own in `outside`.
  static Script& PlantInGitFolder(Script& script, std::string_view outside);
  // The same as a command for `sh -c`, to be run in a checkout.
  static std::string PlantingCommand(std::string_view outside);
  // For `sh -c` in a checkout: a submodule whose own configuration names a filter for each of its files,
  // which git would run in a git of its own there and which writes git's environment into `outside`.
  static std::string EmbeddingCommand(std::string_view outside);
  // For `sh -c` in a checkout: its ".git" file, or its git folder's "commondir", and the "commondir" of a
  // worktree's git folder, rewritten to name the git folder `other`.
  static std::string RedirectingCommand(std::string_view other);
  // For `sh -c` in a task's worktree: a repository of the agent's own at `elsewhere`, whose "main" is a
  // commit "EVIL-BASE", named as the remote in the configuration of the mirror that the worktree shares with
  // the other tasks of its repository; with a `release`, named there again and again until that exists.
  static std::string RepointingCommand(std::string_view elsewhere, std::string_view release = "");
  // For `sh -c` in a checkout that holds greeting.txt: its worktree's reflog of HEAD and its branch's reflog
  // in the common git folder made links to `head_log` and `branch_log`, and the folder of objects that the
  // greeting's blob goes to a link to the folder `objects`, so that git writing any of them writes there.
  static std::string LinkingCommand(std::string_view head_log, std::string_view branch_log,
                                    std::string_view objects);
  static inline constexpr std::string_view kPlantedHooks[] = {"pre-commit", "post-commit", "post-checkout",
                                                              "reference-transaction"};
  static std::string BranchOf(const FiledTask& task);

  explicit TaskFixture(const config::Values& settings = {}, WorkerOptions options = {});

  // The host's repository, and the operator's own clone of it. `columns` go over those of the row.
  int64_t AddHostedRepo(const json::Object& columns = {}) const;
  int64_t AddLocalRepo(const json::Object& columns = {}) const;

  // Makes the operator's chat refuse Markdown with a lone underscore, as Telegram does.
  void RefuseBadMarkdown();
  // The texts that the operator's chat took so far.
  std::vector<std::string> AcceptedTexts();

  // Waits until no job is queued or running, and so until every run has cleaned up after itself.
  void AwaitIdle() const;
  // Submits a task and waits for that.
  FiledTask RunTask(const json::Object& fields) const;

  // Each row as "<status> <error log or pull request>".
  std::vector<std::string> Runs(const FiledTask& task) const;
  // Without the lines of the agent's output.
  std::vector<std::string> EventTypes(const FiledTask& task) const;
  std::string TaskLog(const FiledTask& task) const;
  // The lines that its runs logged, the agent's output among them, one a line.
  std::string AgentSaid(const FiledTask& task) const;
  // Where the task's first attempt worked.
  GitRepo WorkDirOf(const FiledTask& task) const;

  GitHost host_;
  const GitRepo checkout_ = host_.Origin().Clone();
  BotFake bot_;
  Worker worker_;
  const Database& db_ = worker_.DB();
  ScriptedAgent& agent_ = worker_.Agent();

 private:
  bool refuse_markdown_ = false;
};

}  // namespace qv::test
