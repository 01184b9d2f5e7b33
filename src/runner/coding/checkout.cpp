#include "runner/coding/checkout.h"

#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/embedded.h"
#include "gitops/git.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "gitops/pinned_folders.h"
#include "gitops/run_boundary/result_folders.h"
#include "os/crash.h"
#include "os/fs.h"
#include "platform/strutil/html_text.h"
#include "runner/coding/local_checkout.h"
#include "runner/core/paths.h"
#include "runner/core/status.h"
#include "vault/secret_scan.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kMaxCommitMessage = 4000;
constexpr size_t kShortRevision = 12;

// What a git command in the task's checkout may take: no more than an agent's run of the repository, nor
// than the whole task may.
std::optional<Duration> CallLimit(const CodingRun& run) {
  std::optional<Duration> limit;
  if (run.Repo.TimeoutMin > 0) limit = std::chrono::minutes(run.Repo.TimeoutMin);
  if (const std::optional<int64_t>& wall = run.Task.MaxWallSeconds; wall && *wall > 0) {
    const Duration task = std::chrono::seconds(*wall);
    if (!limit || task < *limit) limit = task;
  }
  return limit;
}

}  // namespace

TaskCheckout::TaskCheckout(const CodingRun& run)
    : run_(run), worktree_key_(run.Task.TaskKey), branch_(gitops::BranchName(run.Task.TaskKey)) {}

Status TaskCheckout::Prepare(const std::function<void(const gitops::Checkout& added)>& added) {
  const std::string owner = run_.Seam.Workflow->WorktreeOwner(run_.Ctx, run_.Worker, run_.Task.ID);
  worktree_key_ = Or(owner, run_.Task.TaskKey);
  // The workflow's policy for the delivery needs nothing of the set-up, so it is read beside it.
  auto [ship_policy, set_up] =
      Beside([&] { return run_.Seam.Workflow->ShipPolicy(run_.Ctx, run_.Worker, run_.Task.ID); },
             [&] { return SetUp(owner, added); });
  ship_policy_ = std::move(ship_policy);
  return set_up;
}

Status TaskCheckout::SetUp(const std::string& owner,
                           const std::function<void(const gitops::Checkout& added)>& added) {
  const Context& ctx = run_.Ctx;
  const gitops::Ops& git = run_.Worker.Git;
  const RepoRow& repo = run_.Repo;
  gitops::CheckoutRequest request{.WorktreeKey = worktree_key_,
                                  .GitFlow = run_.Task.GitFlow,
                                  .BaseBranch = repo.DefaultBranch,
                                  .Resume = !owner.empty() || run_.Task.IsContinuation};
  const auto waits = [&] {
    if (run_.SetUpWaits) run_.SetUpWaits->Set();
  };
  request.Fetching = waits;
  const ScopeExit done([&] { waits(); });
  // A new worktree is noted as soon as it is there, beside the rest of its set-up. What goes wrong in there
  // is thrown again once the set-up has ended and the worktree is the run's, so that the set-up finishes
  // under the repository's lock and the worktree is let go with the run.
  std::exception_ptr added_failed;
  request.Added = [&](const gitops::Checkout& made) {
    if (run_.Commits()) StartNoting(made.Path);
    if (!added) return;
    try {
      added(made);
    } catch (...) {
      added_failed = std::current_exception();
    }
  };

  gitops::Checkout checkout;
  if (run_.IsLocal()) {
    NoteLocalState();
    checkout = TRY(git.SetupLocalRepo(ctx, repo.GiteaURL, request));
  } else {
    const gitops::HostedRepo hosted{repo.Name, repo.CloneURL, repo.GiteaToken, repo.Provider};
    checkout = TRY(git.SetupTaskWorktree(ctx, hosted, request));
    start_ = checkout.Start ? *checkout.Start : git.HeadAndMergeBase(ctx, checkout.Path, repo.DefaultBranch);
    base_rev_ = start_->MergeBase;
    if (run_.Commits()) run_start_ = start_->Head;
  }
  path_ = std::move(checkout.Path);
  branch_ = std::move(checkout.Branch);
  branch_created_ = run_.IsLocal() && (checkout.Created || ended_branch_made_);
  // A git command that waits on what an agent left in the git folders ends as the agent would have.
  pin_ = gitops::GitFolderPin::Pin(ctx, std::span(&path_, 1), CallLimit(run_));
  if (run_.Commits() && run_.IsLocal()) run_start_ = git.HeadRevision(ctx, path_);
  if (run_.Commits() && !noting_.valid() && !noting_failed_) StartNoting(path_);
  if (added_failed) std::rethrow_exception(added_failed);
  return {};
}

// Never throws: what goes wrong, the thread included, is kept for the first wait.
void TaskCheckout::StartNoting(const std::string& path) {
  try {
    noting_ = std::async(std::launch::async, [this, path] {
      try {
        NoteStore(path);
      } catch (...) {
        noting_failed_ = std::current_exception();
      }
    });
  } catch (...) {
    noting_failed_ = std::current_exception();
  }
}

bool TaskCheckout::AwaitNoting() {
  if (noting_.valid()) noting_.get();
  return !noting_failed_;
}

void TaskCheckout::AwaitStore() {
  if (AwaitNoting()) return;
  objects_.reset();
  leftovers_.reset();
  std::rethrow_exception(std::exchange(noting_failed_, nullptr));
}

void TaskCheckout::ReadConfigurationAhead() {
  if (reading_.valid() || path_.empty() || !gitops::IsCheckoutRoot(path_)) return;
  try {
    reading_ = std::async(std::launch::async,
                          [this, path = path_] { run_.Worker.Git.ReadConfigurationAhead(run_.Ctx, path); });
  } catch (const std::system_error&) {
    // No thread: the agent's call reads the configuration itself.
  }
}

void TaskCheckout::AwaitConfiguration() {
  if (reading_.valid()) reading_.get();
}

// At the end of the run, where a throw would skip the rest.
void TaskCheckout::AwaitConfigurationQuietly() {
  std::string what = "unknown error";
  try {
    AwaitConfiguration();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  run_.Worker.Log.Warn("could not read the configuration ahead",
                       {{"task", run_.Task.TaskKey}, {"err", what}});
}

// At the end of the run or on the way to it, where a throw would skip the rest: a noting that failed leaves
// the checkout as if nothing had been noted.
void TaskCheckout::AwaitStoreQuietly() {
  if (AwaitNoting()) return;
  std::string what = "unknown error";
  try {
    std::rethrow_exception(std::exchange(noting_failed_, nullptr));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  objects_.reset();
  leftovers_.reset();
  run_.Worker.Log.Warn("could not note the object store", {{"task", run_.Task.TaskKey}, {"err", what}});
}

// The object store and the worktree's files, side by side.
void TaskCheckout::NoteStore(const std::string& path) {
  const gitops::Ops& git = run_.Worker.Git;
  auto [objects, leftovers] =
      Beside([&] { return git.NoteObjects(run_.Ctx, path); },
             [&] { return gitops::Leftovers::Note(run_.Ctx, git, path, /*whole=*/true); });
  if (objects) {
    objects_ = std::move(*objects);
  } else {
    run_.Worker.Log.Warn("could not note the object store",
                         {{"task", run_.Task.TaskKey}, {"err", objects.error()}});
  }
  leftovers_ = std::move(leftovers);
}

void TaskCheckout::NoteLocalState() {
  const Result<std::string> root = gitops::ResolveLocalRoot(run_.Repo.GiteaURL);
  if (!root) return;
  const gitops::Ops& git = run_.Worker.Git;
  original_branch_ = git.CurrentBranch(run_.Ctx, *root);
  base_rev_ = git.HeadRevision(run_.Ctx, *root);
  if (run_.Commits()) TakeEndedRunsStart(*root);
  if (!run_.Task.IsContinuation) start_pending_ = git.PendingChanges(run_.Ctx, *root);
  if (auto embedded = gitops::EmbeddedRepositories(run_.Ctx, git, *root))
    start_embedded_ = std::move(*embedded);
  if (const std::vector<std::string> carried = CarriedChanges(); !carried.empty()) {
    run_.Log.Print(
        "\n[git] {} uncommitted change(s) present at start — carried into this task's commit:\n  {}\n",
        carried.size(), Join(carried, "\n  "));
  }
  if (run_.Commits()) KeepLocalStart(*root);
}

// A checkout that a run of the task which ended with its worker left, and that the start could not give
// back, is where that run left it; so this run begins where that one did.
void TaskCheckout::TakeEndedRunsStart(const std::string& root) {
  const std::optional<gitops::LocalStart> ended =
      gitops::LocalStartRecord::TakeEnded(run_.Worker.Git.RunRecordDir, run_.Task.TaskKey, root);
  if (!ended) return;
  run_.Log.Print(
      "\n[git] the task's run that ended with its worker left the checkout on {} at {}; this run takes where "
      "that one began, {} at {}, as its start\n",
      Or(original_branch_, "a detached HEAD"), Cap(base_rev_, kShortRevision),
      Or(ended->Branch, "a detached HEAD"), Cap(ended->Revision, kShortRevision));
  original_branch_ = ended->Branch;
  base_rev_ = ended->Revision;
  ended_branch_made_ = !ended->TaskBranchExisted;
}

// Before the checkout is moved, so that a worker killed during the run leaves its next start what to give
// back.
void TaskCheckout::KeepLocalStart(const std::string& root) {
  const gitops::Ops& git = run_.Worker.Git;
  gitops::LocalStart start{.TaskKey = run_.Task.TaskKey,
                           .Checkout = root,
                           .Folders = gitops::NoteGitFolders(run_.Ctx, git, root),
                           .Flow = run_.Task.GitFlow,
                           .Branch = original_branch_,
                           .Revision = base_rev_,
                           .WorkInProgress = "WIP: " + run_.Task.Title};
  if (!run_.FlowIs(gitops::kFlowCommit)) {
    start.TaskBranch = gitops::BranchName(worktree_key_);
    start.TaskBranchExisted = !ended_branch_made_ && git.HasRevision(run_.Ctx, root, start.TaskBranch);
  }
  Result<gitops::LocalStartRecord> kept = gitops::LocalStartRecord::Keep(git.RunRecordDir, start);
  if (!kept) {
    // The run gives the checkout back as ever; only a worker killed meanwhile would not.
    run_.Worker.Log.Warn("could not keep where the run found the checkout",
                         {{"task", run_.Task.TaskKey}, {"err", kept.error()}});
    return;
  }
  local_start_ = std::move(*kept);
}

std::string TaskCheckout::CheckBase() const {
  return run_.IsLocal() ? Or(base_rev_, run_.Repo.DefaultBranch) : run_.Repo.DefaultBranch;
}

std::string TaskCheckout::ScanBase() const { return Or(base_rev_, CheckBase()); }

std::string TaskCheckout::TargetBranch() const { return Or(original_branch_, run_.Repo.DefaultBranch); }

std::string TaskCheckout::PatchBase() const {
  if (run_.IsLocal() && !base_rev_.empty()) return base_rev_;
  return original_branch_ == branch_ ? run_.Repo.DefaultBranch : TargetBranch();
}

std::vector<std::string> TaskCheckout::CarriedChanges() const {
  if (run_.FlowIs(gitops::kFlowCommit) || run_.FlowIs(gitops::kFlowPatch)) return start_pending_;
  return {};
}

PostActionSource TaskCheckout::Source() const {
  return {.Branch = run_.Commits() ? branch_ : "",
          .Base = base_rev_,
          .Flow = run_.Task.GitFlow,
          .Local = run_.IsLocal(),
          .Worktree = run_.IsLocal() || run_.Commits() ? "" : path_,
          .Preexisting = start_pending_};
}

Status TaskCheckout::CommitWork() const { return Commit(LocalCommitMessage(), run_.Task.Title); }

Status TaskCheckout::CommitReviewFixes(int64_t round) const {
  return Commit(fmt::format("{}\n\nReview round {} fixes", LocalCommitMessage(), round),
                fmt::format("{} (review round {} fixes)", run_.Task.Title, round));
}

void TaskCheckout::Withdraw() {
  if (!run_.Commits() || path_.empty()) return;
  AwaitStoreQuietly();
  withdrawn_ = true;
  const gitops::Ops& git = run_.Worker.Git;
  Result<gitops::Withdrawal> removed = Error("the commit that the run began at is not known");
  if (!run_start_.empty()) {
    // A worktree shares the mirror's store, into which a fetch for another task may be writing objects that
    // no ref reaches yet. Without the lock the commits still go, and the objects stay. Each step has a
    // clean-up time of its own, so that a long wait leaves the next one its time.
    const Result<Hold> lock =
        run_.IsLocal() ? Hold() : git.LockRepo(CleanupContext(run_.Ctx), run_.Repo.Name);
    if (!lock) {
      run_.Worker.Log.Warn("could not lock the repository to remove the refused objects",
                           {{"task", run_.Task.TaskKey}, {"err", lock.error()}});
    }
    removed =
        git.WithdrawCommits(CleanupContext(run_.Ctx), path_, run_start_, lock ? objects_ : std::nullopt);
  }
  if (!removed) {
    run_.Worker.Log.Error("could not remove the refused commits",
                          {{"task", run_.Task.TaskKey}, {"branch", branch_}, {"err", removed.error()}});
    run_.Log.Print("\n[pr_preflight] could not remove the refused commits from {}: {}\n", branch_,
                   removed.error());
    return;
  }
  if (removed->Commits.empty()) return;
  run_.Worker.Log.Info("Removed the commits that the preflight refused",
                       {{"task", run_.Task.TaskKey},
                        {"branch", branch_},
                        {"commits", removed->Commits.size()},
                        {"refs_removed", Join(removed->RefsRemoved, " ")},
                        {"refs_put_back", Join(removed->RefsPutBack, " ")},
                        {"reflogs_trimmed", Join(removed->ReflogsTrimmed, " ")},
                        {"refs_left", removed->RefsLeft.size()},
                        {"kept", removed->Kept}});
  const std::string at = Cap(run_start_, kShortRevision);
  if (removed->Kept.empty()) {
    run_.Log.Print(
        "\n[pr_preflight] removed {} refused commit(s) from {}, and the objects that held them — the branch "
        "is back at {}\n",
        removed->Commits.size(), branch_, at);
  } else if (!removed->RefsLeft.empty()) {
    run_.Log.Print(
        "\n[pr_preflight] removed {} refused commit(s) from {} — the branch is back at {}; refs named below "
        "still reach what the run wrote, which stays in the object store while they do: {}\n",
        removed->Commits.size(), branch_, at, removed->Kept);
  } else {
    run_.Log.Print(
        "\n[pr_preflight] removed {} refused commit(s) from {} — the branch is back at {}; some of what the "
        "run wrote may stay in the object store until git's own upkeep expires it: {}\n",
        removed->Commits.size(), branch_, at, removed->Kept);
  }
  PrintRefs(*removed);
  ClearRefusedFiles(CleanupContext(run_.Ctx));
}

void TaskCheckout::PrintRefs(const gitops::Withdrawal& removed) const {
  if (!removed.RefsRemoved.empty()) {
    run_.Log.Print("\n[pr_preflight] removed the ref(s) that the run made at the refused commits:\n  {}\n",
                   Join(removed.RefsRemoved, "\n  "));
  }
  if (!removed.RefsPutBack.empty()) {
    run_.Log.Print(
        "\n[pr_preflight] put back where they stood when the run began the ref(s) that the run moved onto "
        "the "
        "refused commits:\n  {}\n",
        Join(removed.RefsPutBack, "\n  "));
  }
  if (!removed.ReflogsTrimmed.empty()) {
    run_.Log.Print(
        "\n[pr_preflight] dropped the entries that moved them onto the refused commits from the reflog(s) "
        "of:\n  {}\n",
        Join(removed.ReflogsTrimmed, "\n  "));
  }
  if (!removed.RefsLeft.empty()) {
    run_.Log.Print("\n[pr_preflight] could not take out the ref(s) that reach the refused commits:\n  {}\n",
                   Join(removed.RefsLeft, "\n  "));
  }
}

void TaskCheckout::ClearRefusedFiles(const Context& ctx) const {
  if (!leftovers_) {
    run_.Log.Print(
        "\n[pr_preflight] the refused changes stay uncommitted in {}: what it held before the run "
        "is not known\n",
        path_);
    return;
  }
  const std::string result = ResultFolder(run_.Task.TaskKey);
  // The run may have written its result folder: nothing goes through a link there.
  const Status made = gitops::MakeResultFolder(result, {}, os::kPublicDir);
  const Result<std::string> into =
      made ? os::MkdirTemp(result, "refused-") : Result<std::string>(made.error());
  if (!into) {
    run_.Log.Print("\n[pr_preflight] the refused changes stay uncommitted in {}: {}\n", path_, into.error());
    return;
  }
  const std::vector<gitops::Leftover> cleared =
      leftovers_->Clear(ctx, run_.Worker.Git, *into,
                        [](std::string_view content) { return vault::RedactSecrets(content).Text; });
  std::vector<std::string> kept;
  bool all = true;
  for (const gitops::Leftover& file : cleared) {
    if (!file.KeptAs.empty()) kept.push_back(file.Name);
    if (file.Outcome == gitops::Leftover::Fate::kNotRestored) {
      all = false;
      run_.Log.Print("\n[pr_preflight] {} in {} could not be put back as it was before the run: {}\n",
                     file.Name, path_, *file.Failure);
      continue;
    }
    if (!file.Cleared()) {
      all = false;
      run_.Log.Print("\n[pr_preflight] {} stays in {}{}: {}\n", file.Name, path_,
                     file.KeptAs.empty() ? " as the run left it" : ", and a copy is with the refused changes",
                     *file.Failure);
      continue;
    }
    if (file.Failure) {
      run_.Log.Print("\n[pr_preflight] the run's version of {} is {}: {}\n", file.Name,
                     file.KeptAs.empty() ? "not kept" : "kept in part", *file.Failure);
    }
  }
  if (!kept.empty()) {
    run_.Log.Print(
        "\n[pr_preflight] the refused changes are in {}, with the vault's values and whatever looks like a "
        "credential masked:\n  {}\n",
        *into, Join(kept, "\n  "));
  }
  if (all && !cleared.empty()) run_.Log.Print("\n[pr_preflight] {} is as the run found it\n", path_);
}

std::string TaskCheckout::LocalCommitMessage() const {
  return Cap(Or(strutil::HTMLToText(run_.Task.Description), run_.Task.Title), kMaxCommitMessage);
}

// A run may point its worktree's HEAD at another branch of the mirror that every task of the repository
// shares, another task's among them, which the worker's commit would then move and the other task deliver.
// What the run left in the worktree is committed on the task's own branch instead.
Status TaskCheckout::KeepOnTaskBranch(const Context& ctx) const {
  if (branch_.empty() || branch_ == "HEAD" || run_.FlowIs(gitops::kFlowUntracked)) return {};
  const gitops::Ops& git = run_.Worker.Git;
  const std::string own = "refs/heads/" + branch_;
  // As a run mostly leaves it, told by the HEAD's file alone; the commands that follow check the git folder
  // as every command does.
  if (gitops::PinnedHeadNames(path_, own)) return {};
  const std::string head = git.RunIn(ctx, path_, {"symbolic-ref", "-q", "HEAD"}).Answer();
  if (head == own) return {};
  const std::string current(TrimPrefix(head, "refs/heads/"));
  const gitops::GitResult put = git.RunIn(ctx, path_, {"symbolic-ref", "HEAD", gitops::Verbatim(own)});
  if (!put.OK()) {
    return Errorf("the run left the worktree on {}, and it could not be put back on {}: {}",
                  Or(current, "a detached HEAD"), branch_, put.Complaint());
  }
  run_.Log.Print("\n[git] the run left the worktree on {}; what it left is committed on {}\n",
                 Or(current, "a detached HEAD"), branch_);
  return {};
}

Status TaskCheckout::Commit(std::string_view local_message, std::string_view title) const {
  if (!run_.Commits()) return {};
  const gitops::Ops& git = run_.Worker.Git;
  if (!run_.IsLocal()) TRY(KeepOnTaskBranch(run_.Ctx));
  TRY(run_.IsLocal() ? git.CommitPendingLocal(run_.Ctx, path_, local_message)
                     : git.CommitPending(run_.Ctx, path_, run_.Task.TaskKey, title));
  return {};
}

void TaskCheckout::Settle(bool success) {
  AwaitConfigurationQuietly();
  if (settled_ || !run_.Commits()) return;
  AwaitStoreQuietly();
  if (!success) AwaitRelease();
  settled_ = true;
  const CancelScope cleanup = CleanupContext(run_.Ctx);
  if (!success && !path_.empty() && !released_) {
    if (run_.IsLocal() && run_.FlowIs(gitops::kFlowCommit)) {
      UndoLocalCommits(cleanup);
    } else if (!withdrawn_) {
      SaveWorkInProgress(cleanup);
    }
  }
  if (!run_.IsLocal()) return;
  MoveNestedRepositoriesOut(cleanup);
  run_.Worker.Git.RestoreLocalBranch(cleanup, run_.Repo.GiteaURL, original_branch_);
  if (!success && branch_created_) {
    run_.Worker.Git.DropUnusedLocalBranch(cleanup, run_.Repo.GiteaURL, branch_, base_rev_);
  }
  local_start_.Settled();
}

// A repository that the run left in the operator's checkout is not taken into its commits, and would stay
// there as a change that refuses the next task, and that the operator's own git looks into, taking its
// configuration and hooks. So it goes to the task's result folder, as the other leftovers of a run go.
void TaskCheckout::MoveNestedRepositoriesOut(const Context& ctx) const {
  if (!start_embedded_ || path_.empty()) return;
  const std::string into = path::Join(ResultFolder(run_.Task.TaskKey), "nested-repositories");
  for (const gitops::Leftover& left :
       gitops::MoveEmbeddedOut(ctx, run_.Worker.Git, path_, *start_embedded_, into)) {
    if (left.Cleared()) {
      run_.Log.Print(
          "\n[git] moved the repository that the run left in the checkout, {}, to {}: git would look into "
          "it and run what it names\n",
          left.Name, left.KeptAs);
    } else {
      run_.Log.Print("\n[git] the repository that the run left in the checkout, {}, could not be moved: {}\n",
                     left.Name, *left.Failure);
    }
  }
}

void TaskCheckout::SaveWorkInProgress(const Context& ctx) const {
  const gitops::Ops& git = run_.Worker.Git;
  const std::string message = "WIP: " + run_.Task.Title;
  if (!run_.IsLocal()) {
    if (const Status kept = KeepOnTaskBranch(ctx); !kept) {
      run_.Worker.Log.Warn("Left the uncommitted work uncommitted",
                           {{"branch", branch_}, {"err", kept.error()}});
      return;
    }
  }
  const bool committed = run_.IsLocal() ? git.EnsureCommittedLocal(ctx, path_, message)
                                        : git.EnsureCommitted(ctx, path_, run_.Task.TaskKey, message);
  if (committed) run_.Worker.Log.Info("Saved uncommitted work as WIP commit", {{"branch", branch_}});
}

void TaskCheckout::UndoLocalCommits(const Context& ctx) const {
  coding::UndoLocalCommits(ctx, run_.Worker.Git, run_.Worker.Log.With({{"task", run_.Task.TaskKey}}),
                           run_.Log, path_, base_rev_, branch_, "run failed");
}

void TaskCheckout::Release(bool success, bool review_held) {
  AwaitConfigurationQuietly();
  AwaitRelease();
  if (run_.IsLocal() || !run_.Commits() || path_.empty() || released_) return;
  if (success && !review_held) {
    RemoveWorktree();
    return;
  }
  run_.Worker.Log.Info(review_held ? "Keeping worktree of a held review for Continue"
                                   : "Keeping worktree of failed task for inspection",
                       {{"task", run_.Task.TaskKey}, {"path", path_}});
}

void TaskCheckout::ReleaseBeside() {
  if (run_.IsLocal() || !run_.Commits() || path_.empty() || released_ || releasing_.valid()) return;
  releasing_ = std::async(std::launch::async, [this] {
    // What goes wrong here is the removal's alone: the run goes on, and Release tries again.
    if (const std::optional<os::Crash> crash = os::CatchCrash([this] { RemoveWorktree(); })) {
      run_.Worker.Log.Error("Unhandled error in worktree removal",
                            {{"task", run_.Task.TaskKey}, {"recover", crash->What}, {"stack", crash->Stack}});
    }
  });
}

void TaskCheckout::RemoveWorktree() {
  run_.Worker.Git.RemoveTaskWorktree(CleanupContext(run_.Ctx), run_.Repo.Name, worktree_key_);
  // A worktree that could not be removed is still there to keep, should the run fail after all.
  released_ = !os::IsDir(path_);
}

void TaskCheckout::AwaitRelease() {
  if (releasing_.valid()) releasing_.get();
}

bool SetTerminalStatus(const CodingRun& run, TaskCheckout& checkout, bool success) {
  if (run.IsLocal()) checkout.Settle(success);
  if (TaskTakenAway(run.Ctx)) return false;
  const StatusWrite write =
      UpdateTaskStatus(run.Ctx, run.Worker, run.Task.ID, success ? kStatusTest : kStatusFailed);
  if (write == StatusWrite::kCancelled) StopAsCancelled(run.Ctx);
  return Counts(write);
}

}  // namespace qv::runner::coding
