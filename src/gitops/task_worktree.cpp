#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/identity.h"
#include "gitops/mirror.h"
#include "gitops/ops.h"
#include "gitops/remote_tips.h"
#include "gitops/run_boundary/held_remotes.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// Fast-forwards the mirror's `ref` to origin's `tip`, which a listing found. A tip that is new here counts as
// unseen from before it is downloaded until the branch holds it, so that no failure in between lets a later
// push overwrite it.
Status FastForward(const Context& ctx, const Ops& ops, std::string_view mirror, const std::string& ref,
                   const std::string& tip) {
  const UnseenTips unseen(mirror);
  if (!ops.HasRevision(ctx, mirror, tip + "^{commit}")) TRY(unseen.Add(tip));

  const std::string remote = RemoteOf(mirror);
  const GitResult fetched = ops.RunAt(ctx, mirror, {"fetch", remote, ref + ":" + ref});
  if (fetched.OK()) {
    unseen.Remove(tip);
    return {};
  }
  // The fetch may have brought a tip that was pushed after the listing.
  const std::string later = RemoteTip(ops.RunAt(ctx, mirror, {"ls-remote", remote, ref}).Answer(), ref);
  if (!later.empty() && later != tip) TRY(unseen.Add(later));
  return Error(fetched.Complaint());
}

// A worktree that an "untracked" run left behind stands on a detached HEAD.
void AttachTaskBranch(const Context& ctx, const Ops& ops, const Checkout& task) {
  if (!ops.CurrentBranch(ctx, task.Path).empty()) return;
  const bool exists = ops.HasRevision(ctx, task.Path, "refs/heads/" + task.Branch);
  const GitResult attached =
      ops.RunAt(ctx, task.Path, exists ? Args{"checkout", task.Branch} : Args{"checkout", "-b", task.Branch});
  if (attached.OK()) {
    ops.Log.Info("Reused worktree attached to its task branch",
                 {{"path", task.Path}, {"branch", task.Branch}});
  } else {
    ops.Log.Warn("could not put the reused worktree on its task branch",
                 {{"path", task.Path}, {"branch", task.Branch}, {"err", attached.Complaint()}});
  }
}

// Tasks of two repositories can have one key, and so one folder. The remotes tell them apart, since a
// repository that was renamed has a new mirror, too.
Status CheckOwner(const Context& ctx, const Ops& ops, std::string_view mirror, std::string_view worktree) {
  const auto origin = [&](std::string_view folder) {
    return ops.RunAt(ctx, folder, {"config", "--local", "remote.origin.url"}).Answer();
  };
  const std::string found = IsCheckoutRoot(worktree) ? origin(worktree) : "";
  if (found.empty() || found == origin(mirror)) return {};
  TRY(ctx.Check());
  return Errorf("worktree {} belongs to a task of another repository with the same key", worktree);
}

// The worktree's fetches and pushes go where its mirror's do.
void HoldMirrorsRemote(std::string_view worktree, std::string_view mirror) {
  if (const std::optional<std::string> url = HeldRemote(mirror)) HoldRemote(worktree, *url);
}

Checkout AsFound(const Context& ctx, const Ops& ops, std::string_view mirror, const Checkout& task) {
  HoldMirrorsRemote(task.Path, mirror);
  return {task.Path, Or(ops.CurrentBranch(ctx, task.Path), task.Branch)};
}

// What the set-up of a new worktree asks of the mirror besides its fetch.
struct MirrorState {
  std::string RemoteTip;  // Of the task branch; empty when origin has none.
  bool HasBranch = false;
};

// The fetch leaves the task branches alone, and under the lock nothing else moves the mirror, so the prune,
// the identity's writes, where any are due, and the questions about the task branch run while it runs. The
// prune is over long before the fetch, which by then has started, so the caller hears of the fetch after it.
MirrorState FetchBeside(const Context& ctx, const Ops& ops, const HostedRepo& repo, PreparedMirror& prepared,
                        const Checkout& task, const CheckoutRequest& request) {
  const std::string& mirror = prepared.Path;
  MirrorState state;
  const std::string ref = "refs/heads/" + task.Branch;
  const auto prune = [&] {
    ops.RunAt(ctx, mirror, {"worktree", "prune"});
    if (request.Fetching) request.Fetching();
  };
  // Worktrees share their mirror's configuration, which the preparation has read.
  const auto identity = [&] { ConfigureAgentIdentity(ctx, ops, mirror, prepared.Found); };
  const auto fetch = [&] { FetchMirror(ctx, ops, repo.Name, mirror); };
  if (request.GitFlow == kFlowUntracked) {
    Beside(prune, identity, fetch);
    return state;
  }
  Beside(
      prune, identity,
      [&] {
        state.RemoteTip =
            RemoteTip(ops.RunAt(ctx, mirror, {"ls-remote", RemoteOf(mirror), ref}).Answer(), ref);
      },
      [&] { state.HasBranch = ops.HasRevision(ctx, mirror, ref); }, fetch);
  return state;
}

// A task branch that origin has, for someone pushed to it, is fast-forwarded from there first.
GitResult AddWorktree(const Context& ctx, const Ops& ops, std::string_view mirror, const Checkout& task,
                      const CheckoutRequest& request, MirrorState state) {
  if (request.GitFlow == kFlowUntracked) {
    return ops.RunAt(ctx, mirror, {"worktree", "add", "--detach", task.Path, request.BaseBranch});
  }
  const std::string ref = "refs/heads/" + task.Branch;
  if (!state.RemoteTip.empty()) {
    if (const Status synced = FastForward(ctx, ops, mirror, ref, state.RemoteTip); synced) {
      // A fetch into the branch that succeeded leaves it there.
      state.HasBranch = true;
    } else {
      ops.Log.Warn("task branch not fast-forwarded from origin (local copy kept)",
                   {{"branch", task.Branch}, {"err", synced.error()}});
      state.HasBranch = ops.HasRevision(ctx, mirror, ref);
    }
  }
  if (!state.HasBranch) {
    return ops.RunAt(ctx, mirror, {"worktree", "add", "-b", task.Branch, task.Path, request.BaseBranch});
  }
  ops.Log.Info(request.Resume ? "Continuation: reattaching task branch" : "Reattaching existing task branch",
               {{"branch", task.Branch}});
  return ops.RunAt(ctx, mirror, {"worktree", "add", task.Path, task.Branch});
}

// Builds rewrite these files, and that is no change of the task's.
void HidePackageLocks(const Context& ctx, const Ops& ops, std::string_view worktree) {
  const GitResult listed =
      ops.RunAt(ctx, worktree, {"ls-files", "-z", "--", "**/packages.lock.json", "packages.lock.json"});
  const std::vector<std::string> files = SplitNul(listed.Stdout);
  if (!listed.OK() || files.empty()) return;
  ops.RunAt(ctx, worktree, WithPaths({"update-index", "--skip-worktree"}, files));
}

}  // namespace

Result<Checkout> Ops::SetupTaskWorktree(const Context& ctx, const HostedRepo& repo,
                                        const CheckoutRequest& request) const {
  TRY(RefuseOptionLike("base branch", request.BaseBranch));
  const Checkout task{TaskWorktreePath(request.WorktreeKey, repo.Name), BranchName(request.WorktreeKey)};
  const bool detached = request.GitFlow == kFlowUntracked;
  if (IsCheckoutRoot(task.Path)) {
    const std::string mirror = TRY(EnsureBareRepo(ctx, repo));
    TRY(CheckOwner(ctx, *this, mirror, task.Path));
    if (!detached) AttachTaskBranch(ctx, *this, task);
    return AsFound(ctx, *this, mirror, task);
  }

  // One hold from the fetch to the new worktree, so that no other run makes it in between.
  TRY(CheckRepoName(repo.Name));
  const Hold lock = TRY(LockRepo(ctx, repo.Name));
  PreparedMirror prepared = TRY(PrepareMirror(ctx, *this, repo));
  const std::string& mirror = prepared.Path;
  if (IsCheckoutRoot(task.Path)) {
    FetchMirror(ctx, *this, repo.Name, mirror);
    TRY(CheckOwner(ctx, *this, mirror, task.Path));
    return AsFound(ctx, *this, mirror, task);
  }
  TRY(os::MkdirAll(path::Dir(task.Path)));
  const MirrorState state = FetchBeside(ctx, *this, repo, prepared, task, request);
  const GitResult added = AddWorktree(ctx, *this, mirror, task, request, state);
  if (!added.OK()) return Errorf("git worktree add failed: {}", added.Complaint());
  HoldMirrorsRemote(task.Path, mirror);
  if (request.Added) request.Added(task);

  Checkout ready = task;
  Beside([&] { HidePackageLocks(ctx, *this, task.Path); },
         [&] { ready.Start = HeadAndMergeBase(ctx, task.Path, request.BaseBranch); });
  Log.Info("Task worktree ready", {{"path", task.Path}, {"branch", task.Branch}, {"detached", detached}});
  return ready;
}

void Ops::RemoveTaskWorktree(const Context& ctx, std::string_view repo_name,
                             std::string_view worktree_key) const {
  if (!CheckRepoName(repo_name)) return;
  const std::string worktree = TaskWorktreePath(worktree_key, repo_name);
  if (!os::IsDir(worktree)) return;
  const Result<Hold> lock = LockRepo(ctx, repo_name);
  if (!lock) {
    Log.Error("could not lock bare repo for worktree removal", {{"repo", repo_name}, {"err", lock.error()}});
    return;
  }

  // Git removes only a worktree whose ".git" leads back to this mirror, and the record of it there with it.
  // What it refuses is deleted by hand, unless it belongs to another repository, and then pruned. The mirror
  // is the worker's own, so a lock on the worktree is its run's, and goes with it: git would keep a locked
  // record from a prune, and refuse the folder to the task's next run.
  const std::string mirror = MirrorPath(repo_name);
  if (const GitResult removed = RunAt(ctx, mirror, {"worktree", "remove", "--force", "--force", worktree});
      !removed.OK()) {
    if (const Status owned = CheckOwner(ctx, *this, mirror, worktree); !owned) {
      Log.Error("could not delete task worktree", {{"path", worktree}, {"err", owned.error()}});
      return;
    }
    Log.Warn("git worktree remove failed — deleting the directory",
             {{"task", worktree_key}, {"err", removed.Complaint()}});
    if (const Status deleted = os::RemoveAll(worktree); !deleted) {
      Log.Error("could not delete task worktree", {{"path", worktree}, {"err", deleted.error()}});
      return;
    }
    RunAt(ctx, mirror, {"worktree", "unlock", worktree});
    RunAt(ctx, mirror, {"worktree", "prune"});
  }
  Log.Info("Removed task worktree", {{"task", worktree_key}, {"path", worktree}});
}

}  // namespace qv::gitops
