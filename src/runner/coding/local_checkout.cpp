/*
 * Gives the operator's local checkout back after a coding run ended with its worker.
 * GiveBackEndedRunsCheckout first makes sure that the folder is there and still has the git
 * folders noted at the start, and only then picks the path for the run's flow. Both paths compare
 * the current branch with the recorded one before they change anything, and tell the task log what
 * they did.
 */
#include "runner/coding/local_checkout.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "os/fs.h"

namespace qv::runner::coding {
namespace {

// Shortens the hash in task log lines only; the git commands get the full one.
constexpr size_t kShortBase = 12;
constexpr std::string_view kEnded = "the run ended with its worker";

bool GiveBackCommitFlow(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                        const TaskLog& task_log) {
  const std::string current = git.CurrentBranch(ctx, start.Checkout);
  // A commit flow run works on the branch it began on, so any other branch here means that the
  // checkout was moved since, and a reset would hit the wrong commits.
  if (current != start.Branch) {
    task_log.Print(
        "\n[git] {} on {}, and the checkout is on {} now: it is left as it is, the run's commits too\n",
        kEnded, start.Branch, Or(current, "a detached HEAD"));
    return true;
  }
  UndoLocalCommits(ctx, git, git.Log.With({{"task", start.TaskKey}}), task_log, start.Checkout,
                   start.Revision, start.Branch, kEnded);
  return true;
}

bool GiveBackTaskBranch(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                        const TaskLog& task_log) {
  const std::string current = git.CurrentBranch(ctx, start.Checkout);
  if (current != start.TaskBranch) {
    // When the checkout is already on the branch where the run began, there is nothing to do and
    // nothing is printed.
    if (current != start.Branch) {
      task_log.Print(
          "\n[git] {}, and the checkout is on {} now, which the run did not put there: it is left "
          "as it is\n",
          kEnded, Or(current, "a detached HEAD"));
    }
    return true;
  }
  // Must come before the switch of branches, so that the unfinished work lands on the task's
  // branch and is not carried over to the operator's.
  if (git.EnsureCommittedLocal(ctx, start.Checkout, start.WorkInProgress)) {
    task_log.Print("\n[git] {}: saved the uncommitted work that it left on {} as a WIP commit\n", kEnded,
                   start.TaskBranch);
  }
  if (start.Branch.empty()) {
    task_log.Print("\n[git] {}: the checkout stays on {}, for the run began on a detached HEAD\n", kEnded,
                   start.TaskBranch);
    return true;
  }
  git.RestoreLocalBranch(ctx, start.Checkout, start.Branch);
  // Success is judged by asking git for the branch again, not by what the restore reports.
  if (git.CurrentBranch(ctx, start.Checkout) != start.Branch) {
    task_log.Print(
        "\n[git] {}, and the checkout could not be put back on {}: it stays on {} (see the worker log)\n",
        kEnded, start.Branch, start.TaskBranch);
    return false;
  }
  task_log.Print("\n[git] {}: the checkout is back on {}, where the run began\n", kEnded, start.Branch);
  // A task branch that was there before the run is never dropped. The drop comes after the switch,
  // since git does not delete a branch that is checked out.
  if (!start.TaskBranchExisted)
    git.DropUnusedLocalBranch(ctx, start.Checkout, start.TaskBranch, start.Revision);
  return true;
}

}  // namespace

void UndoLocalCommits(const Context& ctx, const gitops::Ops& git, const logging::Logger& log,
                      const TaskLog& task_log, std::string_view path, std::string_view base,
                      std::string_view branch, std::string_view why) {
  if (base.empty()) return;
  const std::string head = git.HeadRevision(ctx, path);
  // Nothing to undo when HEAD cannot be read or no commit was made.
  if (head.empty() || head == base) return;

  const std::string start(base);
  const std::string short_base = Cap(base, kShortBase);
  // A failure of the git command itself also counts as "does not descend", so in doubt the commits
  // stay.
  if (!git.RunAt(ctx, path, {"merge-base", "--is-ancestor", start, "HEAD"}).OK()) {
    log.Warn("Local commit flow: not undoing commits", {{"base", base}, {"head", head}});
    task_log.Print(
        "\n[git] {}; {} no longer descends from the starting commit {} — its commits were left in place\n",
        why, branch, short_base);
    return;
  }
  // Counted before the reset, for afterwards HEAD is the starting commit and the range is empty.
  const std::string count = git.RunAt(ctx, path, {"rev-list", "--count", start + "..HEAD"}).Answer();
  if (const gitops::GitResult reset = git.RunAt(ctx, path, {"reset", "--soft", start}); !reset.OK()) {
    log.Error("Local commit flow: soft reset failed", {{"base", base}, {"err", reset.Message()}});
    task_log.Print("\n[git] {}; could not undo its commits on {} (reset --soft {} failed)\n", why, branch,
                   short_base);
    return;
  }
  log.Info("Local commit flow: undid the failed run's commits", {{"commits", count}, {"base", base}});
  task_log.Print(
      "\n[git] {} — undid its {} commit(s) on {} back to {} (soft reset: every change is kept, staged, in "
      "the "
      "working tree)\n",
      why, count, branch, short_base);
}

bool GiveBackEndedRunsCheckout(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                               const TaskLog& task_log) {
  // A relative path would be resolved against the worker's own working directory, so it is treated
  // like a missing checkout.
  if (!path::IsAbs(start.Checkout) || !os::IsDir(start.Checkout)) {
    task_log.Print("\n[git] {}, and {} is gone: there is no checkout to give back\n", kEnded, start.Checkout);
    return true;
  }
  // What the run's agent wrote there may lead the worker's git into other git folders.
  if (!gitops::HasItsGitFolders(ctx, git, start)) {
    task_log.Print("\n[git] {}, and {} has another git folder than when the run began: it is left as it is\n",
                   kEnded, start.Checkout);
    return true;
  }
  if (start.Flow == gitops::kFlowCommit) return GiveBackCommitFlow(ctx, git, start, task_log);
  return GiveBackTaskBranch(ctx, git, start, task_log);
}

}  // namespace qv::runner::coding
