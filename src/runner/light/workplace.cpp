/*
 * Decides which folder a light run works in and writes the prompt text that ties the agent to it.
 * PrepareWorkplace chooses between the result folder, a local repository's own folder and a
 * worktree of a hosted one. What the checkout found out, such as a missed branch or a push
 * credential, travels in the Workplace, and RepoBlock later words its rules from that.
 */
#include "runner/light/workplace.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "gitops/provider.h"
#include "os/fs.h"
#include "platform/db/errors.h"
#include "runner/post/review_target.h"
#include "runner/prompts/admin.h"

namespace qv::runner::light {
namespace {

// Works in the repository's own folder: no worktree is made, so Branch, Push and the hold stay
// empty and nothing is removed afterwards.
Result<Workplace> LocalCheckout(const RepoRow& repo) {
  const std::string root = TRY(gitops::ResolveLocalRoot(repo.GiteaURL));
  return Workplace{.Dir = root, .Repo = repo};
}

Result<gitops::Checkout> SetUpWorktree(const Task& task, const RepoRow& repo, const std::string& base) {
  return task.Worker.Git.SetupTaskWorktree(
      task.Ctx,
      {.Name = repo.Name, .CloneURL = repo.CloneURL, .Token = repo.GiteaToken, .Provider = repo.Provider},
      {.WorktreeKey = task.Row.TaskKey,
       .GitFlow = std::string(task.IsGitCapable() ? gitops::kFlowBranch : gitops::kFlowUntracked),
       .BaseBranch = base,
       .Resume = task.Row.IsContinuation});
}

Result<Workplace> HostedCheckout(const Task& task, const RepoRow& repo) {
  const gitops::Ops& git = task.Worker.Git;
  // A git-capable task starts from the default branch. Another one asks for its parent's branch
  // first, and an empty answer falls back to the default, in which case neither message below is
  // logged.
  const std::string base =
      Or(task.IsGitCapable() ? "" : PostActionParentBranch(task.Ctx, task.Worker.Pool, task.Row.ID),
         repo.DefaultBranch);
  Workplace place{.Repo = repo};
  Result<gitops::Checkout> attempt = SetUpWorktree(task, repo, base);
  if (base != repo.DefaultBranch && attempt) {
    task.Log.Print("\n[post-action] reviewing the parent task's branch {}\n", base);
  } else if (base != repo.DefaultBranch) {
    // Logged before the second attempt overwrites the error. MissedBranch carries the fact on to
    // the prompt, where the agent is told that it sees another branch.
    task.Log.Print("\n[post-action] could not check out {} ({}); using {}\n", base, attempt.error(),
                   repo.DefaultBranch);
    place.MissedBranch = base;
    attempt = SetUpWorktree(task, repo, repo.DefaultBranch);
  }

  // A first attempt on the default branch is not repeated, so its failure leaves the function
  // here, as does that of the second attempt.
  const gitops::Checkout checkout = TRY(std::move(attempt));
  place.Dir = checkout.Path;
  place.Branch = checkout.Branch;
  if (task.IsAdmin()) place.Push = git.RepoAgentPushCredential(repo.CloneURL, repo.GiteaToken, repo.Provider);
  if (!task.IsGitCapable()) {
    // The removal may come after the task's context has ended, so it holds a detached one, with
    // its own copies of name and key. The git object is held by reference and must outlive the
    // Workplace. A git-capable task gets no hold and keeps its worktree.
    place.Worktree = Hold([&git, ctx = task.Ctx.Detached(), name = repo.Name, key = task.Row.TaskKey] {
      git.RemoveTaskWorktree(ctx, name, key);
    });
  }
  return place;
}

Result<Workplace> CheckOut(const Task& task) {
  // An image watch works in the result folder even when its task has a repository.
  if (!task.Row.RepoID || task.IsImageWatch()) return Workplace{.Dir = task.ResultDir};
  const Result<RepoRow> repo = LoadRepo(task.Ctx, task.Worker.Pool, *task.Row.RepoID);
  if (!repo) {
    Workplace place{.Dir = task.ResultDir};
    // A row that does not exist leaves RepoUnread empty; other errors are kept for callers that
    // need the repository. Either way the task goes on in the result folder.
    if (!repo.error().Is(db::kErrNoRows)) place.RepoUnread = repo.error();
    return place;
  }

  Result<Workplace> place = repo->IsLocal() ? LocalCheckout(*repo) : HostedCheckout(task, *repo);
  if (!place) {
    task.Worker.Log.Error(
        repo->IsLocal() ? "could not set up local repo workdir" : "could not set up repo workdir",
        {{"task", task.Row.TaskKey}, {"err", place.error()}});
    // The task's log names only the repository, while the error itself goes to the worker's log
    // and to the caller.
    task.Log.Print("\n[error] could not prepare repo {} working directory\n", repo->Name);
  }
  return place;
}

std::string GitRule(const Task& task, const Workplace& place) {
  const RepoRow& repo = *place.Repo;
  // Comes first, because an administration task without a called skill also counts as git-capable
  // and would get the rule for skills.
  if (task.IsAdmin()) {
    return AdminGitRule({.RepoName = repo.Name,
                         .Provider = gitops::DetectProvider(repo.CloneURL, repo.Provider),
                         .Branch = place.Branch,
                         .Local = repo.IsLocal(),
                         .PushCredential = place.Push.has_value()});
  }
  if (!task.IsGitCapable()) return "This is a read/answer task: do NOT commit, push, or open pull requests.";
  const std::string rule =
      "The skill below is git-capable: within THIS repository you MAY run git commands that change local "
      "history — status, diff, log, add, commit, pull, fetch, merge, rebase, and branch creation/checkout. "
      "You may NOT push, add or change a remote, or open a pull request, and you may NOT run `git reset "
      "--hard`, `git clean -fdx` or `git stash` (this checkout may hold work that is not yours). Act only on "
      "what the parameters ask for.";
  // A local repository is no temporary worktree, so the note below would be untrue for it.
  if (repo.IsLocal()) return rule;
  return fmt::format(
      "{} NOTE: this is a temporary worktree of '{}' at the working directory above, not the user's own "
      "checkout — commits made here stay on this host and are never pushed.",
      rule, repo.Name);
}

std::string MissedBranchNote(const Workplace& place) {
  if (place.MissedBranch.empty()) return "";
  // Begins with a space, as RepoBlock appends it directly to a sentence. With parent branch `fix`
  // and default `main` the command reads `git diff main...fix`, whose three dots show only what
  // `fix` changed since the two parted.
  return fmt::format(
      " IMPORTANT: the parent task's branch `{0}` could not be checked out, so this checkout is the default "
      "branch `{1}` — NOT the parent's branch, whatever the task description says. Do not review the default "
      "branch as if it were the parent's work: if `{0}` exists here, read it read-only (`git diff "
      "{1}...{0}`); otherwise report that the parent's changes were not available.",
      place.MissedBranch, place.Repo->DefaultBranch);
}

}  // namespace

Result<Workplace> PrepareWorkplace(const Task& task) {
  Workplace place = TRY(CheckOut(task));
  // Needed for a checkout as well, since RepoBlock sends scratch artifacts to this folder.
  if (const Status made = os::MkdirAll(task.ResultDir); !made) {
    task.Worker.Log.Error("could not create artifact dir",
                          {{"type", task.Kind}, {"task", task.Row.TaskKey}, {"err", made.error()}});
    return made.error();
  }
  return place;
}

std::string RepoBlock(const Task& task, const Workplace& place, bool has_workspace) {
  if (!place.Repo) return "";
  const std::string_view scope =
      has_workspace
          ? "Read and operate within THAT repository and the dependent workspace listed below — nowhere else "
            "on disk."
          : "Read and operate within THAT repository for all context — do not look elsewhere on disk.";
  return fmt::format(
      "This task belongs to repository '{}', checked out at the working directory above. {} {} Save any "
      "scratch artifacts under the result folder {} (outside the repo — never write them into the "
      "repository).{}",
      place.Repo->Name, scope, GitRule(task, place), task.ResultDir, MissedBranchNote(place));
}

}  // namespace qv::runner::light
