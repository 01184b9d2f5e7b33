#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/identity.h"
#include "gitops/ops.h"
#include "gitops/repository_folders.h"
#include "gitops/run_boundary/held_remotes.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr Duration kAbortTimeout = 1min;

// Forces the mirror's branch to origin's. Fails only when the repository cannot be locked.
Result<GitResult> FetchBranch(const Context& ctx, const Ops& ops, std::string_view worktree,
                              std::string_view branch) {
  const std::string repo_name = path::Base(Or(ops.CommonDir(ctx, worktree), worktree));
  const Hold lock = TRY(ops.LockRepo(ctx, repo_name));
  return ops.RunIn(
      ctx, worktree,
      WithoutUpkeep({"fetch", RemoteOf(worktree), fmt::format("+refs/heads/{0}:refs/heads/{0}", branch)}));
}

// Git's merge of `base` and HEAD, whose trees and conflicted files go to a folder of their own and are gone
// when it ends: they hold the branch's content, and nothing would ever reach them in the store.
Result<GitResult> TrialMerge(const Context& ctx, const Ops& ops, std::string_view worktree,
                             std::string_view base) {
  proc::Env env = ops.GitEnv();
  const Result<std::string> store = FindObjectStore(ctx, worktree, env);
  if (!store) return Errorf("could not find the object store: {}", store.error().Message());
  const std::string scratch = TRY(os::MkdirTemp("", "merge-check-*"));
  env.Set("GIT_OBJECT_DIRECTORY", scratch);
  env.Set("GIT_ALTERNATE_OBJECT_DIRECTORIES", *store);
  const GitResult merged =
      RunGit(ctx, {"merge-tree", "--write-tree", "--name-only", "--no-messages", base, "HEAD"},
             {.WorkDir = std::string(worktree), .Env = std::move(env)});
  if (const Status removed = os::RemoveAll(scratch); !removed) {
    ops.Log.Warn("could not remove the merge check's objects", {{"err", removed.error()}});
  }
  return merged;
}

std::string SquashMessage(std::string_view task_key, std::string_view message) {
  const auto [subject, rest, found] = Cut(message, "\n\n");
  const std::string head = AgentCommitMessage(task_key, Trim(subject));
  return IsBlank(rest) ? head : fmt::format("{}\n\n{}", head, Trim(rest));
}

// The steps of one delivery to the default branch. Each logs its own failure.
struct Squash {
  const Context& Ctx;
  const Ops& Git;
  std::string_view Worktree;
  std::string_view TaskBranch;
  std::string_view DefaultBranch;

  // A push that the remote refused, and the commit that it was to go onto.
  struct Refusal {
    std::string Parent;
    std::string Err;
  };

  bool Deliver(std::string_view message, const SquashAids& aids) const {
    if (!aids.Fetched) return Fetch() && Land(message, aids.WhilePushing, nullptr);
    if (!*aids.Fetched) return false;
    // The fetch was made ahead, while the checks ran, and another task may have pushed since: a fetch made
    // now would have found that. So a refused push is made once more onto what a fresh fetch finds, unless
    // that is where it was refused already.
    std::optional<Refusal> refused;
    if (Land(message, aids.WhilePushing, &refused, /*beside_always=*/false, aids.Read)) return true;
    if (!refused) return false;
    if (Ctx.Done() || !Fetch()) return Fail("push failed", refused->Err);
    const auto head = Ask("rev-parse parent failed",
                          {"rev-parse", "--verify", fmt::format("refs/heads/{}", DefaultBranch)});
    if (!head) return false;
    if (*head == refused->Parent) return Fail("push failed", refused->Err);
    // The work beside the refused push saw the branch as it was then; it is done again for the branch as it
    // is now, also when nothing is left to commit.
    return Land(message, aids.WhilePushing, nullptr, /*beside_always=*/true);
  }

  // Rebases the task branch onto the mirror's default branch if it has to be, and pushes its tree as one
  // commit on it. With `refused`, a push that the remote refuses is not logged but told there. The work
  // beside is done with the push, or with `beside_always` also when nothing is left to push.
  // `ahead` is what ReadLanding read already, since the last fetch.
  bool Land(std::string_view message, const std::function<void()>& while_pushing,
            std::optional<Refusal>* refused, bool beside_always = false,
            const std::optional<LandingReads>& ahead = std::nullopt) const {
    const LandingReads read = ahead ? *ahead : ReadLanding();
    GitResult tree = read.Tree;
    if (!read.Parent.OK()) {
      Git.Log.Error("rev-parse parent failed", {{"err", read.Parent.Stderr}});
      return false;
    }
    const std::string parent_and_tree = read.Parent.Answer();
    const auto [parent, parent_tree, found] = Cut(parent_and_tree, "\n");
    if (!StandsOn(read.Line.OK() ? read.Line.Stdout : "", parent)) {
      if (!RebaseOnto(parent)) return false;
      tree = Run(TreeRead());
    }
    if (!tree.OK()) {
      Git.Log.Error("rev-parse tree failed", {{"err", tree.Stderr}});
      return false;
    }
    if (Trim(parent_tree) == tree.Answer()) {
      Git.Log.Warn("git_flow=commit: task branch tree identical — nothing to commit",
                   {{"branch", DefaultBranch}});
      if (beside_always && while_pushing) while_pushing();
      return true;
    }
    // From here on the task branch stays as it is, and the commit and the push change nothing in the
    // worktree.
    const auto commit_and_push = [&] {
      const auto commit =
          Ask("commit-tree failed", {"commit-tree", tree.Answer(), "-p", std::string(parent), "-m", message});
      if (!commit) return false;
      const GitResult pushed = Push(*commit);
      if (pushed.OK()) return true;
      if (refused == nullptr) return Fail("push failed", pushed.Stderr);
      Git.Log.Warn("push refused onto a default branch fetched ahead — fetching it again",
                   {{"branch", DefaultBranch}, {"err", pushed.Stderr}});
      *refused = Refusal{.Parent = std::string(parent), .Err = pushed.Stderr};
      return false;
    };
    if (!while_pushing) return commit_and_push();
    return std::get<1>(Beside(while_pushing, commit_and_push));
  }

  // Another task's fetch may move the mirror's branch at any time. A parent other than the commit that was
  // rebased onto would make the new commit undo what came in between. So the parent is read once, as a
  // commit and its tree; the line of commits, read beside it, counts only if it begins at that commit.
  LandingReads ReadLanding() const {
    const std::string branch_ref = fmt::format("refs/heads/{}", DefaultBranch);
    LandingReads read;
    Beside([&] { read.Line = Run({"rev-list", "--parents", fmt::format("{}..{}", branch_ref, TaskBranch)}); },
           [&] { read.Tree = Run(TreeRead()); },
           [&] {
             read.Parent = Run({"log", "--no-show-signature", "-1", "--format=%H%n%T", branch_ref, "--"});
           });
    return read;
  }

  Args TreeRead() const { return {"rev-parse", fmt::format("{}^{{tree}}", TaskBranch)}; }

  GitResult Run(const Args& args) const { return Git.RunIn(Ctx, Worktree, args); }

  bool Fail(std::string_view what, std::string_view err) const {
    Git.Log.Error(what, {{"branch", DefaultBranch}, {"err", err}});
    return false;
  }

  std::optional<std::string> Ask(std::string_view failure, const Args& args) const {
    const GitResult result = Run(args);
    if (result.OK()) return result.Answer();
    Git.Log.Error(failure, {{"err", result.Stderr}});
    return std::nullopt;
  }

  bool Fetch() const {
    if (const Status named = RefuseOptionLike("default branch", DefaultBranch); !named) {
      return Fail("fetch failed", named.error().Message());
    }
    const Result<GitResult> fetched = FetchBranch(Ctx, Git, Worktree, DefaultBranch);
    if (!fetched) return Fail("could not lock bare repo for fetch", fetched.error().Message());
    return fetched->OK() || Fail("fetch failed", fetched->Stderr);
  }

  // Whether the task branch, as `rev-list --parents` gives it from the default branch, is a line of plain
  // commits on `commit`, which a rebase would leave as it is.
  static bool StandsOn(std::string_view listing, std::string_view commit) {
    const std::vector<std::string_view> lines = Lines(listing);
    std::string_view child_parent;
    for (const std::string_view line : lines) {
      const std::vector<std::string_view> ids = Fields(line);
      if (ids.size() != 2 || (!child_parent.empty() && child_parent != ids[0])) return false;
      child_parent = ids[1];
    }
    return !lines.empty() && child_parent == commit;
  }

  bool RebaseOnto(std::string_view commit) const {
    const GitResult rebased = Run(WithoutUpkeep({"rebase", commit, TaskBranch}));
    if (rebased.OK()) return true;
    Git.Log.Error("rebase failed",
                  {{"branch", TaskBranch}, {"onto", DefaultBranch}, {"err", rebased.Stderr}});
    // A cancelled task, too, must not leave its worktree in the middle of a rebase.
    Git.RunIn(Ctx.Detached().WithTimeout(kAbortTimeout), Worktree, {"rebase", "--abort"});
    return false;
  }

  GitResult Push(std::string_view commit) const {
    const std::string remote = RemoteOf(Worktree);
    GitResult pushed = Run({"push", remote, fmt::format("{}:refs/heads/{}", commit, DefaultBranch)});
    if (pushed.OK()) {
      Git.Log.Info("git_flow=commit: squash-merged", {{"from", TaskBranch},
                                                      {"to", DefaultBranch},
                                                      {"commit", commit.substr(0, 10)},
                                                      {"remote", remote}});
    }
    return pushed;
  }
};

}  // namespace

bool Ops::CommitToDefaultBranch(const Context& ctx, std::string_view worktree, std::string_view task_branch,
                                std::string_view default_branch, std::string_view task_key,
                                std::string_view message, const SquashAids& aids) const {
  return Squash{ctx, *this, worktree, task_branch, default_branch}.Deliver(SquashMessage(task_key, message),
                                                                           aids);
}

LandingReads Ops::ReadLanding(const Context& ctx, std::string_view worktree, std::string_view task_branch,
                              std::string_view default_branch) const {
  return Squash{ctx, *this, worktree, task_branch, default_branch}.ReadLanding();
}

bool Ops::FetchDefaultBranch(const Context& ctx, std::string_view worktree,
                             std::string_view default_branch) const {
  return Squash{ctx, *this, worktree, "", default_branch}.Fetch();
}

Result<std::vector<std::string>> Ops::MergeConflicts(const Context& ctx, std::string_view worktree,
                                                     std::string_view base, bool fetch) const {
  if (IsBlank(base)) return Error("no base branch");
  TRY(RefuseOptionLike("base branch", base));
  if (fetch) {
    const GitResult fetched = TRY(FetchBranch(ctx, *this, worktree, base));
    if (!fetched.OK()) {
      Log.Warn("merge check: fetch of base failed", {{"base", base}, {"err", fetched.Complaint()}});
    }
  }

  const GitResult merge = TRY(TrialMerge(ctx, *this, worktree, base));
  if (merge.OK()) return std::vector<std::string>();
  // Git exits with 1 for an unknown revision too, but only a conflict yields a tree.
  const auto [tree, listing, found] = Cut(Trim(merge.Stdout), "\n");
  if (merge.ExitCode != 1 || !IsObjectID(Trim(tree))) {
    return Errorf("git merge-tree failed: {}", merge.Message());
  }
  std::vector<std::string> conflicts = Transform(SplitTrimmed(listing, "\n"), UnquotePath);
  if (conflicts.empty()) conflicts.emplace_back("(unnamed)");
  return conflicts;
}

}  // namespace qv::gitops
